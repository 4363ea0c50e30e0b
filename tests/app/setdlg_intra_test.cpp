// The Intra Frame Setting dialog: the list stays sorted without duplicates,
// the frame rules at 10 and 15 fps, removal, and what OK hands back.
#include "setdlg_support.h"
#include "windows/intraframedlg.h"

#include <QLineEdit>

namespace {

using kv::CIntraFrameDlg;

// The rate and the list are set before Create(), so the dialog opens with them. The destructor
// destroys the window, so a test that leaves early through an ASSERT cleans up too.
struct Fixture {
    explicit Fixture(int32_t rate, std::vector<uint32_t> list = {}) {
        dlg.m_nFrameRate = rate;
        dlg.m_list = std::move(list);
        dlg.Create();
    }
    ~Fixture() { dlg.DestroyWindow(); }
    // Calls the handler directly after filling the edit, without going through the button.
    void set(const QString& text) {
        dlg.Item<QLineEdit>(kv::IDC_INTRA_NUMBER)->setText(text);
        dlg.OnSet();
    }
    // Reads the number stored with each row, not its text, which is padded with spaces.
    std::vector<uint32_t> listed() const {
        std::vector<uint32_t> v;
        auto* list = dlg.Item<kv::CListBox>(kv::IDC_INTRA_LIST);
        for (int k = 0; k < list->GetCount(); ++k) v.push_back(uint32_t(list->GetItemData(k)));
        return v;
    }
    CIntraFrameDlg dlg;
};

TEST(IntraFrameDlg, SetKeepsTheListSortedWithoutDuplicates) {
    setdlgtest::BoxRecorder boxes;
    Fixture f(299700);
    f.set("40");
    f.set("10");
    f.set("25");
    EXPECT_EQ(f.listed(), (std::vector<uint32_t>{10, 25, 40}));
    // A number already listed is ignored silently: the list stays as it is, and the check at the
    // end finds no message box.
    f.set("25");
    EXPECT_EQ(f.listed(), (std::vector<uint32_t>{10, 25, 40}));
    auto* list = f.dlg.Item<kv::CListBox>(kv::IDC_INTRA_LIST);
    EXPECT_EQ(list->GetText(0), QStringLiteral(" 10 "));
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST(IntraFrameDlg, FrameRulesAtTenAndFifteenFps) {
    struct Case {
        int32_t rate;
        uint32_t n;
        int message;   // 0 accepted
    };
    // At 10 fps the frames 3N+2 pass from 5 on, so 2 is refused although it fits the formula. At
    // 15 fps odd frames pass from 3 on, so 1 is refused. At 25 and 29.97 fps these limits don't
    // apply.
    const Case cases[] = {
        {100000, 5, 0},    {100000, 8, 0},    {100000, 11, 0},   {100000, 4, 3201}, {100000, 6, 3201},
        {100000, 2, 3201}, {150000, 3, 0},    {150000, 5, 0},    {150000, 7, 0},    {150000, 1, 3202},
        {150000, 4, 3202}, {150000, 6, 3202}, {299700, 1, 0},    {299700, 2, 0},    {299700, 6, 0},
        {250000, 4, 0},
    };
    for (const Case& c : cases) {
        setdlgtest::BoxRecorder boxes;
        Fixture f(c.rate);
        f.set(QString::number(c.n));
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " frame " << c.n);
        if (c.message == 0) {
            EXPECT_TRUE(boxes.boxes.empty());
            EXPECT_EQ(f.listed(), std::vector<uint32_t>{c.n});
        } else {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.lastText(), kv::LoadString(c.message));
            EXPECT_EQ(boxes.boxes[0].type, kv::MB_OK | kv::MB_ICONEXCLAMATION);
            EXPECT_TRUE(f.listed().empty());
        }
    }
}

TEST(IntraFrameDlg, EmptyEditCountsAsOneAndZeroIsOutOfRange) {
    setdlgtest::BoxRecorder boxes;
    {
        Fixture f(299700);
        f.set("");
        EXPECT_EQ(f.listed(), std::vector<uint32_t>{1});
    }
    {
        // At 10 fps the empty edit's 1 breaks the 3N+2 rule.
        Fixture f(100000);
        f.set("");
        EXPECT_EQ(boxes.lastText(), kv::LoadString(3201));
    }
    Fixture f(299700);
    // The recorder is shared by the whole test, so the message from the 10 fps case is dropped
    // before the zero is tried.
    boxes.clear();
    f.set("0");
    EXPECT_EQ(boxes.lastText(), QStringLiteral("Intra Frame number is out of range (1 - 2147483647)."));
    EXPECT_TRUE(f.listed().empty());
}

TEST(IntraFrameDlg, RemoveSelectedAndRemoveAll) {
    Fixture f(299700, {3, 9, 12, 30});
    auto* list = f.dlg.Item<kv::CListBox>(kv::IDC_INTRA_LIST);
    EXPECT_EQ(list->GetSelItems(), std::vector<int>{0});   // the first one selected at start
    // Row 0 is selected at the start and would be removed too. With rows 1 and 3 selected instead,
    // 9 and 30 go and 3 and 12 stay.
    list->SetSel(0, false);
    list->SetSel(1, true);
    list->SetSel(3, true);
    f.dlg.OnRemove();
    EXPECT_EQ(f.listed(), (std::vector<uint32_t>{3, 12}));
    // Both remaining rows are cleared explicitly, so the next removal doesn't depend on what the
    // first one left selected.
    list->SetSel(0, false);
    list->SetSel(1, false);
    f.dlg.OnRemove();   // nothing selected: nothing removed
    EXPECT_EQ(f.listed(), (std::vector<uint32_t>{3, 12}));
    f.dlg.OnRemoveAll();
    EXPECT_TRUE(f.listed().empty());
}

TEST(IntraFrameDlg, OkHandsBackTheListAndAnEmptyOne) {
    {
        Fixture f(299700, {7});
        // The new number must land before the 7 it was given, so the list handed back is sorted as
        // well.
        f.set("2");
        f.dlg.Item<QPushButton>(kv::IDOK)->click();
        EXPECT_EQ(f.dlg.m_list, (std::vector<uint32_t>{2, 7}));
    }
    Fixture f(299700, {7, 8});
    // An emptied list must replace the given one; otherwise 7 and 8 would survive the removal.
    f.dlg.OnRemoveAll();
    f.dlg.Item<QPushButton>(kv::IDOK)->click();
    EXPECT_TRUE(f.dlg.m_list.empty());
}

TEST(IntraFrameDlg, CancelLeavesTheGivenList) {
    Fixture f(299700, {7});
    // The 9 goes only into the list box. The member takes over the rows on OK, so Cancel leaves it
    // at 7.
    f.set("9");
    f.dlg.Item<QPushButton>(kv::IDCANCEL)->click();
    EXPECT_EQ(f.dlg.m_list, std::vector<uint32_t>{7});
}

}  // namespace
