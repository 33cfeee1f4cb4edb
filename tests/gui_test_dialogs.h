// A dialog service for tests: records every box asked for and answers with scripted button indexes
// (the default button once the script runs out). Installs itself for its lifetime.
#pragma once

#include "platform/gui/MessageDlg.h"

#include <deque>
#include <vector>

struct DialogRecorder : gui::TDialogService {
    std::vector<gui::TMessageRequest> seen;
    std::deque<int> answers;

    DialogRecorder() { gui::SetDialogService(this); }
    ~DialogRecorder() override { gui::SetDialogService(nullptr); }
    DialogRecorder(const DialogRecorder&) = delete;
    DialogRecorder& operator=(const DialogRecorder&) = delete;

    int Execute(const gui::TMessageRequest& r) override
    {
        seen.push_back(r);
        if (answers.empty()) return r.DefaultButton;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
};
