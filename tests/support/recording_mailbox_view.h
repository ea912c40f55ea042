// A MailboxView without a window, for tests that run Pop3Session objects of their own (several
// at once, each with its own server): it keeps the list lines, the connect button's state and
// the status window's state, and records what the session told it.
//
// The button behaves as the main window's does: setting it to a new state runs the session's
// ToggleConnection with that state (Attach names the session). Passwords are saved (no prompt),
// and every other option is off.
#pragma once

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include "mailbox/mail_check.h"
#include "mailbox/pop3_session.h"

namespace kel::test {

class RecordingMailboxView : public MailboxView {
public:
    void Attach(Pop3Session& session) { session_ = &session; }

    // The list lines, top to bottom, as ListLineText shows them.
    QStringList Lines() const {
        QStringList lines;
        for (int number : numbers_)
            if (session_ && number < session_->Messages.size())
                lines << ListLineText(session_->Messages[number]);
        return lines;
    }
    bool StatusShown() const { return statusShown_; }
    bool Connected() const { return connected_; }

    void SetStatusText(const QString& text) override { statusText_ = text; }
    void ShowStatus() override { statusShown_ = true; }
    void HideStatus() override { statusShown_ = false; }
    void SetConnectedState(bool connected) override { connected_ = connected; }
    void ShowSessionEnded() override { connected_ = true; }
    bool ConnectButtonDown() const override { return down_; }
    void SetConnectButtonDown(bool down) override {
        if (down == down_) return;
        down_ = down;
        if (session_) session_->ToggleConnection(down);
    }
    void HideTooltip() override {}
    bool OptionChecked(MailOption option) const override {
        return option == MailOption::SavePassword;
    }
    void ShowPersonalDetails() override {}
    QCoro::Task<void> AskPassword() override { co_return; }
    void PlaySound(const QString&) override {}
    bool OpenInTextViewer(const QString&) override { return true; }
    bool ShowMessage(const QString&, int, bool) override { return true; }
    QCoro::Task<void> ActivateRules() override { co_return; }
    void TellNewMail(const QList<int>&) override {}
    int AddListLine(int number, bool) override {
        if (listedStale_) {
            listed_ = QSet<int>(numbers_.cbegin(), numbers_.cend());
            listedStale_ = false;
        }
        if (listed_.contains(number)) return -1;
        listed_.insert(number);
        numbers_.append(number);
        return int(numbers_.size()) - 1;
    }
    int ListLineCount() const override { return int(numbers_.size()); }
    void ClearList() override {
        numbers_.clear();
        listed_.clear();
        listedStale_ = false;
    }
    bool RemoveListLine(int number) override {
        listedStale_ = true;
        return numbers_.removeOne(number);
    }
    QList<int> SelectedNumbers() const override { return {}; }
    int ListLineNumber(int row) const override {
        return row >= 0 && row < numbers_.size() ? numbers_[row] : -1;
    }
    void SetListLineNumber(int row, int number) override {
        if (row < 0 || row >= numbers_.size()) return;
        numbers_[row] = number;
        listedStale_ = true;
    }

private:
    QPointer<Pop3Session> session_;  // null once the session is gone
    QList<int> numbers_;
    // The numbers in numbers_, so that adding a line costs no scan of them; rebuilt at the
    // next add once a line was removed or renumbered.
    QSet<int> listed_;
    bool listedStale_ = false;
    QString statusText_;
    bool statusShown_ = false;
    bool connected_ = false;
    bool down_ = false;
};

}  // namespace kel::test
