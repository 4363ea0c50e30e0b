// The program's string table: every text the windows show, by id, and a
// printf-like formatter for those texts that takes 32-bit arguments safely.
#pragma once
#include <QString>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kv {

struct StringEntry {
    int id;
    const char* text;   // UTF-8; "\r\n" and "\t" as the table holds them
};

// The text of a string id; an empty text for an id that is not in the table.
QString LoadString(int id);
// True when the id exists in the table.
bool HasString(int id);
// The whole table in ascending id order (for tests and tools).
const std::vector<StringEntry>& StringTable();

// One argument of FormatText. Numbers are 32-bit words: %d and %ld read the
// word as signed, %u and %lu as unsigned, the way a 32-bit long does; %s
// takes text, %g a double.
class FmtArg {
public:
    enum class Kind { Word, Text, Real };
    FmtArg(int32_t v) : kind_(Kind::Word), word_(static_cast<uint32_t>(v)) {}
    FmtArg(uint32_t v) : kind_(Kind::Word), word_(v) {}
    FmtArg(const QString& s) : kind_(Kind::Text), text_(s) {}
    FmtArg(const char* s) : kind_(Kind::Text), text_(QString::fromUtf8(s)) {}
    FmtArg(double d) : kind_(Kind::Real), real_(d) {}
    Kind kind() const { return kind_; }
    uint32_t word() const { return word_; }
    const QString& text() const { return text_; }
    double real() const { return real_; }

private:
    Kind kind_;
    uint32_t word_ = 0;
    QString text_;
    double real_ = 0.0;
};

// Formats a table text. Understands %d %i %u %ld %li %lu %x %X %c %s %g %f %e
// and %%, with flags, width and precision. A missing argument formats as 0 or
// as an empty text; a text given for a number formats as 0; a number given for
// %s formats as its signed decimal. Unknown conversions are copied as they are.
QString FormatText(const QString& format, std::initializer_list<FmtArg> args);
QString FormatText(const QString& format, const std::vector<FmtArg>& args);
// LoadString + FormatText.
QString FormatString(int id, std::initializer_list<FmtArg> args);

// Decimal digits with a comma between groups of three, counted from the right
// ("1,234,567").
QString GroupThousands(uint64_t value);

}  // namespace kv
