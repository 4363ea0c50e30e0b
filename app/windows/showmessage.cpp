#include "windows/showmessage.h"

#include "platform/msgbox.h"
#include "platform/winapi.h"

#include <vector>

namespace kv {

namespace {

struct CodeEntry {
    int code;
    int stringId;
    unsigned style;
};

constexpr unsigned E = MB_ICONEXCLAMATION;
constexpr unsigned I = MB_ICONINFORMATION;

// Code, string id and box style of every simple message.
const CodeEntry kCodes[] = {
    {10, 3002, E},  {11, 3000, E},  {12, 3001, E},  {13, 3100, E},  {14, 3003, E},  {15, 3004, E},
    {17, 3006, I},  {18, 3007, I},  {19, 3112, E},  {20, 3113, E},  {21, 3114, E},  {22, 3115, E},
    {23, 3116, E},  {24, 3117, I},  {50, 3050, I},  {51, 3051, I},  {53, 3053, I},  {55, 3055, I},
    {56, 3056, I},  {107, 3111, I}, {108, 3110, I}, {500, 3300, I}, {501, 3301, I}, {502, 3302, E},
    {503, 3302, E}, {504, 3303, E}, {505, 3304, E}, {1001, 3304, E}, {506, 3305, E}, {507, 3306, E},
    {508, 3306, E}, {509, 3307, E}, {510, 3309, E}, {511, 3310, E}, {512, 3308, E},
    {600, 3400, E | MB_YESNO | MB_DEFBUTTON2},
    {601, 3401, E}, {602, 3402, E}, {603, 3403, E}, {604, 3404, E}, {605, 3405, E}, {606, 3406, E},
    {607, 3407, E}, {608, 3408, E}, {609, 3409, E}, {610, 3410, E}, {611, 3411, E}, {612, 3412, E},
};

// The text of one side of code 30: 14 out of range, 15 not a multiple of 16.
QString sizeText(uint32_t result, int rangeId, int multipleId, uint32_t low, uint32_t high) {
    if (result == 14) return FormatString(rangeId, {low, high});
    if (result == 15) return LoadString(multipleId);
    return QString();
}

}  // namespace

MessageText ComposeMessage(int code, std::initializer_list<FmtArg> args) {
    if (code == 30) {
        std::vector<FmtArg> a(args);
        while (a.size() < 4) a.emplace_back(0u);
        const uint32_t w = a[0].word(), h = a[1].word(), low = a[2].word(), high = a[3].word();
        QString text;
        if (w == h) text = sizeText(w, 3008, 3009, low, high);
        else text = sizeText(w, 3010, 3011, low, high) + sizeText(h, 3013, 3014, low, high);
        return {text, E};
    }
    for (const CodeEntry& c : kCodes)
        if (c.code == code) return {FormatString(c.stringId, args), c.style};
    return {LoadString(3999), E};
}

int ShowMessage(QWidget* owner, int code, std::initializer_list<FmtArg> args) {
    const MessageText m = ComposeMessage(code, args);
    return ShowMessageBox(owner, m.text, LoadString(503), m.style);
}

}  // namespace kv
