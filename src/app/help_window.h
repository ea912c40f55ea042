// The program's help window: the user manual (HTML pages shipped in the data folder) with a
// contents list and a keyword index that a search text filters.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>

class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QTextBrowser;

namespace kel {

// Pages of the manual that the program opens by name.
inline const QString kHelpContentsPage = QStringLiteral("contents.html");
inline const QString kHelpIndexPage = QStringLiteral("index.html");
inline const QString kHelpOnHelpPage = QStringLiteral("using_help.html");

// One entry of the contents list or the keyword index: its text and the page (with an
// optional #anchor) it leads to, relative to the manual's folder.
struct HelpLink {
    QString text;
    QString target;
};

// The entries of an HTML page's lists, in page order: every list item that holds nothing but
// one link, <li><a href="...">text</a></li>, whose target is a page of the manual itself (no
// scheme, no leading slash, no ".."). Links in running text are not entries. The text has
// its tags removed and its character references decoded. The pages are the program's own
// files; a missing file gives no entries.
QVector<HelpLink> ReadHelpLinks(const QString& htmlFile);

// True when `keyword` matches the search text of the index: the text, trimmed, occurs in the
// keyword regardless of case. An empty (or blank) text matches every keyword.
bool KeywordMatches(const QString& keyword, const QString& searchText);

class HelpWindow : public QWidget {
    Q_OBJECT
  public:
    // Shows the manual found in `manualFolder`. A missing manual is reported inside the
    // window. `owner` (may be null) owns the window, which is a separate top-level window.
    explicit HelpWindow(const QString& manualFolder, QWidget* owner = nullptr);

    // Show the contents page with the Contents tab.
    void ShowContents();
    // Show the keyword index with the Index tab, its search field set to `searchText` (with
    // trailing blanks removed) and the list filtered by it.
    void ShowIndex(const QString& searchText);
    // Show a page of the manual; `target` is a file name relative to the manual's folder,
    // with an optional #anchor.
    void ShowPage(const QString& target);

    // The page shown, as a file name relative to the manual's folder ("" when none).
    QString CurrentPage() const;
    // The keywords of the whole index, and those the search text lets through, in order.
    QStringList AllKeywords() const;
    QStringList VisibleKeywords() const;
    QString ManualFolder() const { return folder_; }

    QTabWidget* TabNavigation;
    QListWidget* LstContents;
    QLineEdit* TxtSearch;
    QListWidget* LstIndex;
    QPushButton* CmdDisplay;
    QPushButton* CmdContents;
    QPushButton* CmdBack;
    QPushButton* CmdForward;
    QTextBrowser* Browser;

  private:
    void FilterIndex();
    void OpenIndexEntry();
    void ShowMissingManual();

    QString folder_;
    QVector<HelpLink> contents_;
    QVector<HelpLink> index_;
    bool manualFound_ = false;
};

// The help commands of the Help menu. All three use one help window per owner, made on first
// use (in the folder ProgramDataFolder() + "/manual") and brought to the front afterwards;
// they return it. The window belongs to `owner` (may be null: then it lives until the
// program ends).
HelpWindow* ShowHelpContents(QWidget* owner);
// Opens the keyword index filtered by `text`; an empty text shows the whole index.
HelpWindow* ShowHelpSearch(QWidget* owner, const QString& text);
// Shows the page on using the help window.
HelpWindow* ShowHelpOnHelp(QWidget* owner);

}  // namespace kel
