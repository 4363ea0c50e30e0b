// The batch's project list: a list box that shows, while the right button is
// held on a project, a borderless popup with that project's settings as the
// project file holds them.
#pragma once
#include "platform/controls.h"
#include "platform/dialog.h"

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTextDocument>

namespace kv {

enum : int { IDD_SUMMARY_POPUP = 32500 };

// The summary of a project file: material, general, special-processing and
// advanced sections ("\r\n" line ends), or the one-line failure text when the
// file can't be read.
QString BuildProjectSummary(const QString& projectPath);

// Where a popup of the given size opened at (x, y) lies on a screen of the
// given size: moved left or up to fit, never to a negative place.
QPoint ClampPopupPosition(int x, int y, const QSize& popup, const QSize& screen);

class CProjectListBox : public CListBox {
    Q_OBJECT
public:
    explicit CProjectListBox(QWidget* parent = nullptr);
    ~CProjectListBox() override;

    static QString BuildSummary(const QString& projectPath) { return BuildProjectSummary(projectPath); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    // The right button down at a client (viewport) point.
    void OnRButtonDown(const QPoint& point);
};

// The popup: created hidden, shown top-most with the mouse captured, gone on
// the button's release (it then deletes itself).
class CSummaryPopupDlg : public CDialog {
    Q_OBJECT
public:
    explicit CSummaryPopupDlg(QWidget* owner = nullptr);
    ~CSummaryPopupDlg() override;

    void ShowAt(int screenX, int screenY, const QString& text);
    const QString& Text() const { return m_strText; }
    const QRect& TextRect() const { return m_rcText; }
    // The laid-out text the popup paints.
    const QTextDocument& Document() const { return m_doc; }

    // The live popup (at most one: each right click makes a new one and the
    // release ends it), for tests and the list box.
    static CSummaryPopupDlg* Current();

protected:
    void BuildTemplate() override;
    bool OnInitDialog() override;
    void DoDataExchange(CDataExchange&) override {}
    void PostNcDestroy() override;
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void OnRButtonUp();

private:
    QFont m_font;
    QString m_strText;
    QRect m_rcText;
    QTextDocument m_doc;
};

}  // namespace kv
