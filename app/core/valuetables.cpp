/*
 * Translates list indexes to encoder values and back, builds GOP pattern texts and converts number
 * lists to and from text. Table lookups hand back an unmatched input instead of failing, so
 * callers get no error signal.
 */
#include "core/valuetables.h"

#include <QStringList>

namespace kv {

namespace {

// Same order as the string table entries 1800 to 1809, times 10000; the two rows below likewise
// follow 1850 to 1853 and 1900 to 1901.
const int32_t kFullRates[] = {100000, 150000, 239760, 240000, 250000, 299700, 300000, 500000, 599400, 600000};
const int32_t kNtscRates[] = {100000, 150000, 239760, 299700};
const int32_t kPalRates[] = {239760, 250000};
const int32_t kAudioKbps[] = {64, 96, 128, 192, 224, 384};

template <size_t N>
int32_t lookup(const int32_t (&table)[N], int32_t index) {
    return index >= 0 && index < static_cast<int32_t>(N) ? table[index] : index;
}

}  // namespace

int32_t FrameRateIndexToValue(int32_t index, int32_t outputType) {
    switch (outputType) {
    case kTypeVcdNtsc: return lookup(kNtscRates, index);
    case kTypeVcdPal: return lookup(kPalRates, index);
    default: return lookup(kFullRates, index);
    }
}

int32_t FrameRateValueToIndex(int32_t value) {
    // The 10 is the length of kFullRates and must change with it.
    for (int32_t i = 0; i < 10; ++i)
        if (kFullRates[i] == value) return i;
    return value;
}

int32_t AudioBitrateIndexToKbps(int32_t index) { return lookup(kAudioKbps, index); }

QString MakeGopPattern(int32_t size, int32_t n, int32_t m) {
    if (size < 1 || size > 255 || n < 1 || m < 1) return QString();
    QString pattern(size, QLatin1Char('B'));
    for (int32_t p = 0; p < size; p += n) pattern[p] = QLatin1Char('I');
    for (int32_t p = m; p < size; p += m)
        if (p % n != 0) pattern[p] = QLatin1Char('P');
    return pattern + QStringLiteral("I...");
}

int32_t Atol32(const QString& text) {
    int i = 0;
    const int n = text.size();
    while (i < n && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t') || text[i] == QLatin1Char('\n') ||
                     text[i] == QLatin1Char('\r') || text[i] == QLatin1Char('\v') || text[i] == QLatin1Char('\f')))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) negative = text[i++] == QLatin1Char('-');
    int64_t value = 0;
    while (i < n && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9')) {
        value = value * 10 + (text[i].unicode() - '0');
        if (value > 2147483648LL) value = 2147483648LL;   // keeps the sum bounded
        ++i;
    }
    if (negative) value = -value;
    // The loop lets 2147483648 through because its negative is valid; the positive is lowered
    // here.
    if (value > 2147483647LL) value = 2147483647LL;
    return static_cast<int32_t>(value);
}

std::vector<uint32_t> ParseNumberList(const QString& text) {
    std::vector<uint32_t> numbers;
    // Splitting an empty text would yield one empty item, read as 0.
    if (text.isEmpty()) return numbers;
    const QStringList items = text.split(QLatin1Char(','));
    numbers.reserve(items.size());
    // An empty item counts as 0: "5,,7" gives 5, 0, 7.
    for (const QString& item : items) numbers.push_back(static_cast<uint32_t>(Atol32(item.left(10))));
    return numbers;
}

QString FormatNumberList(const std::vector<uint32_t>& numbers) {
    QString text;
    for (size_t k = 0; k < numbers.size(); ++k) {
        if (k > 0) text += QLatin1Char(',');
        text += QString::number(numbers[k]);
    }
    return text;
}

}  // namespace kv
