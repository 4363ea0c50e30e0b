// The number edits, the table combo, the notify button and the up-down
// control, driven the way a user drives them.
#include "apptest.h"
#include "platform/dialog.h"
#include "windows/customcontrols.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

TEST(NumEdit, SetValueShowsOnlyValuesInRange) {
    kv::CNumEdit edit;
    edit.SetRange(64, 1024);
    // The values sit on both sides of each limit: 64 and 1024 are shown, 63 and 1025 blank the
    // edit. 500 comes last, right after a blanked value, so it also proves that blanking does not
    // stick.
    const std::pair<uint32_t, const char*> cases[] = {
        {1024, "1024"}, {64, "64"}, {1025, ""}, {63, ""}, {4294967295u, ""}, {500, "500"}};
    for (const auto& [value, text] : cases) {
        edit.SetValue(value);
        EXPECT_EQ(edit.text().toStdString(), text) << value;
    }
    // -1 blanks an edit even when the range would hold it.
    edit.SetRange(0, 4294967295u);
    // The cast turns -1 into 4294967295, which is the upper limit just set, so the blank cannot
    // come from the range check. One less, 4294967294, must still appear as text.
    edit.SetValue(static_cast<uint32_t>(-1));
    EXPECT_TRUE(edit.text().isEmpty());
    edit.SetValue(4294967294u);
    EXPECT_EQ(edit.text().toStdString(), "4294967294");
}

TEST(NumEdit, GetValueOfAnEmptyEditIsTheMinimum) {
    kv::CNumEdit edit;
    edit.SetRange(64, 1024);
    EXPECT_EQ(edit.GetValue(), 64u);
    edit.setText(QStringLiteral("2000"));
    EXPECT_EQ(edit.GetValue(), 2000u);   // not range-checked: the owner does that
    // Text too large for a signed 32-bit number reads as 2147483647 instead of wrapping round to
    // some small value.
    edit.setText(QStringLiteral("99999999999"));
    EXPECT_EQ(edit.GetValue(), 2147483647u);
    edit.SetRange(0, 10);
    edit.clear();
    EXPECT_EQ(edit.GetValue(), 0u);
    uint32_t lo = 1, hi = 1;
    edit.GetRange(&lo, &hi);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 10u);
    edit.GetRange(nullptr, &hi);   // either output may be absent
}

TEST(NumEdit, TypingKeepsOnlyDigitsAndTheSignedEditAcceptsMinus) {
    kv::CNumEdit number;
    kv::CSignedNumEdit signedNumber;
    QTest::keyClicks(&number, QStringLiteral("-1a2 3."));
    QTest::keyClicks(&signedNumber, QStringLiteral("-1a2 3."));
    EXPECT_EQ(number.text().toStdString(), "123");
    EXPECT_EQ(signedNumber.text().toStdString(), "-123");
    QTest::keyClick(&number, Qt::Key_Backspace);
    EXPECT_EQ(number.text().toStdString(), "12");
    // Pasted text goes through the same filter.
    number.selectAll();
    // The filter refuses the whole insertion instead of dropping the minus. Were it to strip
    // characters, the selected "12" would have become "45" here.
    number.insert(QStringLiteral("4-5"));
    EXPECT_EQ(number.text().toStdString(), "12");
    number.insert(QStringLiteral("45"));
    EXPECT_EQ(number.text().toStdString(), "45");
}

// Flattens the list to (text, item data) pairs, so one comparison checks count, order, texts and
// values together.
std::vector<std::pair<std::string, int>> items(const kv::CTableComboBox& combo) {
    std::vector<std::pair<std::string, int>> out;
    for (int k = 0; k < combo.GetCount(); ++k) out.emplace_back(combo.GetLBText(k).toStdString(), combo.GetItemData(k));
    return out;
}

TEST(TableComboBox, FillsFromStringRanges) {
    kv::CTableComboBox combo;
    // A row is a key followed by the first and last string id, both included: 1800 to 1809 gives
    // ten items, 1850 to 1853 gives four. The second argument of Fill() is the index to select,
    // and -1 selects nothing.
    combo.SetTable({{0, 1800, 1809}, {1, 1850, 1853}, {2, 1900, 1901}});
    combo.Fill(2, 5);   // two strings: the index is clamped to the second item
    EXPECT_EQ(items(combo), (std::vector<std::pair<std::string, int>>{{"23.976", 23}, {"25", 25}}));
    EXPECT_EQ(combo.GetCurSel(), 1);
    EXPECT_EQ(combo.Key(), 2);
    combo.Fill(1, -1);
    EXPECT_EQ(combo.GetCount(), 4);
    EXPECT_EQ(combo.GetCurSel(), -1);
    combo.Fill(0, 6);
    EXPECT_EQ(combo.GetCount(), 10);
    EXPECT_EQ(combo.currentText().toStdString(), "30");
}

TEST(TableComboBox, UnknownKeyLeavesTheListButIsRemembered) {
    kv::CTableComboBox combo;
    combo.SetTable({{0, 2200, 2201}});
    combo.Fill(0, 1);
    // Index 0 is asked for, yet the selection stays at 1: with an unknown key neither the items
    // nor the selection change, while Key() still reports 7.
    combo.Fill(7, 0);
    EXPECT_EQ(combo.Key(), 7);
    EXPECT_EQ(items(combo), (std::vector<std::pair<std::string, int>>{{"Monaural", 0}, {"Stereo", 4}}));
    EXPECT_EQ(combo.GetCurSel(), 1);
    // A replaced table is used from then on.
    combo.SetTable({{7, 2000, 2002}});
    combo.Fill(7, 2);
    EXPECT_EQ(combo.GetItemData(2), 48000);
    EXPECT_EQ(combo.GetCurSel(), 2);
}

TEST(TableComboBox, StringWithoutCommaGivesValueZero) {
    kv::CTableComboBox combo;
    combo.SetTable({{3, 4108, 4111}});
    // The four items share the value 0, so with such a table the item data cannot tell them apart
    // and the index has to be used.
    combo.Fill(3, 0);
    EXPECT_EQ(items(combo),
              (std::vector<std::pair<std::string, int>>{{"None", 0}, {"Weak", 0}, {"Medium", 0}, {"Strong", 0}}));
}

// An edit with its up-down control, plus a second edit that can hold the focus. The pointers are
// null until Create() has run BuildTemplate(), and changes counts the EN_CHANGE notifications of
// the buddy.
class SpinDialog : public kv::CDialog {
public:
    SpinDialog() : kv::CDialog(100) {}
    kv::CNumEdit* edit = nullptr;
    kv::CSpinButtonCtrl* spin = nullptr;
    QLineEdit* other = nullptr;
    int changes = 0;

protected:
    void BuildTemplate() override {
        SetClientSizeDu(120, 60);
        edit = Add<kv::CNumEdit>(11004, 10, 10, 50, 12);
        spin = Add<kv::CSpinButtonCtrl>(11005, 60, 10, 10, 12);
        other = AddEdit(11006, 10, 30, 50, 12);
        spin->SetBuddy(edit, true, true);
        MapCommand(11004, kv::EN_CHANGE, [this] { ++changes; });
    }
};

TEST(SpinButton, StepsTheBuddyWithinSixteenBitsAndFocusesIt) {
    SpinDialog dlg;
    dlg.Create();
    ASSERT_TRUE(kvtest::activate(dlg));
    dlg.edit->SetRange(1, 2147483646);
    dlg.spin->SetRange(1, 2147483646);   // the control's own range stops at 32767
    int lo = 0, hi = 0;
    dlg.spin->GetRange(lo, hi);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 32767);
    // The pairs are seconds held and step size, while IncrementFor() takes milliseconds: 1999 ms
    // still steps by 1, 2000 ms by 10, and from 4000 ms on the step is 100.
    dlg.spin->SetAccel({{0, 1}, {2, 10}, {4, 100}});
    EXPECT_EQ(dlg.spin->IncrementFor(0), 1);
    EXPECT_EQ(dlg.spin->IncrementFor(1999), 1);
    EXPECT_EQ(dlg.spin->IncrementFor(2000), 10);
    EXPECT_EQ(dlg.spin->IncrementFor(60000), 100);

    dlg.edit->setText(QStringLiteral("32760"));
    // Moves the focus away from the buddy first, so that the check below proves the click brought
    // it there.
    dlg.other->setFocus();
    QTest::mouseClick(dlg.spin->upButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.edit->text().toStdString(), "32761");
    EXPECT_EQ(QApplication::focusWidget(), dlg.edit);
    EXPECT_EQ(dlg.changes, 1);
    // 4500 ms means a step of 100, and 32761 + 100 is cut to the limit 32767. The next call holds
    // for 2500 ms, so it goes back by 10 to 32757.
    dlg.spin->Step(+1, 4500);
    EXPECT_EQ(dlg.edit->text().toStdString(), "32767");
    dlg.spin->Step(-1, 2500);
    EXPECT_EQ(dlg.edit->text().toStdString(), "32757");
    // The buddy's arrow keys step it too.
    QTest::keyClick(dlg.edit, Qt::Key_Down);
    EXPECT_EQ(dlg.edit->text().toStdString(), "32756");
    // An empty or foreign buddy text starts from the last position.
    dlg.edit->clear();
    dlg.spin->Step(+1);
    EXPECT_EQ(dlg.edit->text().toStdString(), "32757");
    dlg.spin->SetRange(1, 5);
    // The step of 100 is wider than the whole new range, so the result has to stop at 1.
    dlg.spin->Step(-1, 9000);
    EXPECT_EQ(dlg.edit->text().toStdString(), "1");
    dlg.DestroyWindow();
}

TEST(SpinButton, SignedRangeAndInvertedRange) {
    SpinDialog dlg;
    dlg.Create();
    dlg.spin->SetRange(-20, 20);
    dlg.spin->SetPos(-19);
    EXPECT_EQ(dlg.edit->text().toStdString(), "-19");
    dlg.spin->Step(-1);
    dlg.spin->Step(-1);
    EXPECT_EQ(dlg.spin->GetPos(), -20);
    // With the limits swapped, an up step still moves towards the second limit, so 5 becomes 4.
    dlg.spin->SetRange(10, 0);   // up counts down
    dlg.spin->SetPos(5);
    dlg.spin->Step(+1);
    EXPECT_EQ(dlg.spin->GetPos(), 4);
    dlg.DestroyWindow();
}

class NotifyDialog : public kv::CDialog {
public:
    NotifyDialog() : kv::CDialog(101) {}
    QPushButton* manual = nullptr;
    QLineEdit* vbv = nullptr;
    QLineEdit* other = nullptr;
    std::vector<int> gainers;

protected:
    void BuildTemplate() override {
        SetClientSizeDu(120, 60);
        manual = Add<kv::CNotifyButton>(20115, 10, 10, 50, 14, QStringLiteral("Manual "));
        vbv = AddEdit(20116, 10, 30, 50, 12);
        other = AddEdit(20118, 70, 30, 40, 12);
        // The gainer must be asked for while the notification is being handled. The button alone
        // is mapped, so moving from the edit back to the button adds no entry and the test ends
        // with two.
        MapCommand(20115, kv::NM_KILLFOCUS, [this] { gainers.push_back(FocusGainerId()); });
    }
};

TEST(NotifyButton, TellsItsDialogWhereTheFocusWent) {
    NotifyDialog dlg;
    dlg.Create();
    ASSERT_TRUE(kvtest::activate(dlg));
    dlg.manual->setFocus();
    dlg.vbv->setFocus();
    dlg.manual->setFocus();
    dlg.other->setFocus();
    EXPECT_EQ(dlg.gainers, (std::vector<int>{20116, 20118}));
    dlg.DestroyWindow();
}

}  // namespace
