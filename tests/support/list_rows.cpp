/*
 * Reads and drives the message list through the model and selection model its view uses, so a row
 * is a position in the view and may mean another message after a sort or filter change. Cell
 * contents are fetched by role through model indexes, and the helpers that return lists loop over
 * the single-row ones. Selecting sends no mouse or key events.
 */
#include "support/list_rows.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>

#include "app/main_window.h"
#include "mailbox/message_list_model.h"

namespace kel::test {

int ListRows(const FrmMain& window) {
    return window.LstMessages->model()->rowCount();
}

QString ListRowText(const FrmMain& window, int row) {
    const QAbstractItemModel* model = window.LstMessages->model();
    return model->index(row, ColSubject).data(Qt::AccessibleTextRole).toString();
}

QStringList ListRowTexts(const FrmMain& window) {
    QStringList texts;
    for (int row = 0; row < ListRows(window); ++row) texts << ListRowText(window, row);
    return texts;
}

int ListRowNumber(const FrmMain& window, int row) {
    const QAbstractItemModel* model = window.LstMessages->model();
    const QVariant number = model->index(row, 0).data(MessageListModel::NumberRole);
    // An invalid QVariant would convert to 0, which could pass for a real number, so a missing one
    // becomes -1.
    return number.isValid() ? number.toInt() : -1;
}

QList<int> ListRowNumbers(const FrmMain& window) {
    QList<int> numbers;
    for (int row = 0; row < ListRows(window); ++row) numbers << ListRowNumber(window, row);
    return numbers;
}

bool ListRowBold(const FrmMain& window, int row) {
    const QAbstractItemModel* model = window.LstMessages->model();
    const QVariant font = model->index(row, 0).data(Qt::FontRole);
    // No font from the model counts as not bold.
    return font.isValid() && font.value<QFont>().bold();
}

QString ListCell(const FrmMain& window, int row, int column) {
    return window.LstMessages->model()->index(row, column).data().toString();
}

void SelectListRows(FrmMain& window, const QList<int>& rows) {
    QItemSelectionModel* selection = window.LstMessages->selectionModel();
    // The selects below only add rows, so the old selection must go first; empty `rows` leaves
    // nothing selected.
    selection->clearSelection();
    const QAbstractItemModel* model = window.LstMessages->model();
    for (int row : rows)
        selection->select(model->index(row, 0),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void SetCurrentListRow(FrmMain& window, int row) {
    window.LstMessages->selectionModel()->setCurrentIndex(
        window.LstMessages->model()->index(row, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

QRect ListRowRect(const FrmMain& window, int row) {
    const QAbstractItemModel* model = window.LstMessages->model();
    // visualRect covers one cell, so the first and last columns' cells are united to span the row.
    const QRect first = window.LstMessages->visualRect(model->index(row, 0));
    const QRect last = window.LstMessages->visualRect(model->index(row, kListColumnCount - 1));
    return first.united(last);
}

}  // namespace kel::test
