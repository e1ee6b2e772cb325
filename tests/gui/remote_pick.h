#pragma once

// Picking a folder in the remote folder browser as a user does, for the
// editors that open one: wait for the first listing, go to the folder, press
// choose, wait until the editor has let the dialog go.

#include <functional>

#include <QPushButton>
#include <QString>
#include <gtest/gtest.h>

#include "eventually.h"
#include "gui/dialogs/remote_browser_dialog.h"

namespace tw::test {

// `open_browser()` is the editor's browser while it is open, null after.
inline ::testing::AssertionResult choose_remote_folder(const std::function<gui::RemoteBrowserDialog*()>& open_browser,
                                                       const QString& folder) {
    using State = gui::RemoteBrowserDialog::State;
    gui::RemoteBrowserDialog* d = open_browser();
    if (d == nullptr) {
        return ::testing::AssertionFailure() << "no browser open";
    }
    auto ready = [d] { return eventually([d] { return d->state() == State::READY; }); };
    if (!ready()) {
        return ::testing::AssertionFailure() << "first listing: " << d->message().toStdString();
    }
    d->browse(folder);
    if (!ready() || d->current_path() != folder) {
        return ::testing::AssertionFailure() << "listing " << folder.toStdString() << ": " << d->message().toStdString();
    }
    auto* choose = d->findChild<QPushButton*>(QStringLiteral("browserChoose"));
    if (choose == nullptr) {
        return ::testing::AssertionFailure() << "no choose button";
    }
    choose->click();
    if (!eventually([&] { return open_browser() == nullptr; })) {
        return ::testing::AssertionFailure() << "the browser stayed open";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tw::test
