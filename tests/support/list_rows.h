// The main window's message list as the tests read and drive it: its rows as shown (sorted
// and filtered), each read as a person hears it (subject and sender, the row's accessible
// text: "Subject, Name"), with its message number, its font and its place.
#pragma once

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <initializer_list>

namespace kel {
class FrmMain;
}

namespace kel::test {

// Rows shown now.
int ListRows(const FrmMain& window);
// Row `row`'s subject and sender as one text (the subject cell's accessible text).
QString ListRowText(const FrmMain& window, int row);
// The texts of every shown row, top to bottom.
QStringList ListRowTexts(const FrmMain& window);
// The message number row `row` carries.
int ListRowNumber(const FrmMain& window, int row);
QList<int> ListRowNumbers(const FrmMain& window);
// Whether row `row` is shown bold (a new message not read yet).
bool ListRowBold(const FrmMain& window, int row);
// The shown text of column `column` of row `row`.
QString ListCell(const FrmMain& window, int row, int column);
// Selects exactly rows `rows` (whole rows), as clicks with Ctrl would.
void SelectListRows(FrmMain& window, const QList<int>& rows);
// Makes row `row` the current one (and selects it alone).
void SetCurrentListRow(FrmMain& window, int row);
// Row `row`'s rectangle in the list's viewport.
QRect ListRowRect(const FrmMain& window, int row);

}  // namespace kel::test
