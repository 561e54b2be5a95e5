/*
 * Runs a modal dialog from the program's own resources and reports how it ended. The two entry
 * points fill a DialogSetup on their stack and pass its address as the creation parameter. The
 * dialog procedure stores that pointer in the dialog's user data on WM_INITDIALOG and reads it
 * back for later messages. This works because DialogBoxParamA does not return until the dialog
 * ends. The close command and the timer each end the dialog with their own result, which Run maps
 * to an outcome.
 */
#include "platform/ResourceDialog.h"

#include "platform/win32/Win32.h"

namespace platform {
namespace {

// EndDialog's results, read back as the outcome.
constexpr INT_PTR kResultClosed = 1;
constexpr INT_PTR kResultTimedOut = 2;

// What the dialog procedure needs, handed over with WM_INITDIALOG.
struct DialogSetup {
    int textControl = 0;  // 0: no text to set
    const std::string* text = nullptr;
    int closeCommand = 0;
    // Passed to SetTimer and matched against WM_TIMER's wParam, so a timer message with any other
    // id is left unhandled.
    UINT_PTR timerId = 0;
    UINT timeoutMs = 0;  // 0: no timer
};

INT_PTR CALLBACK DialogProcedure(HWND dialog, UINT message, ::WPARAM wParam, ::LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            const auto* setup = reinterpret_cast<const DialogSetup*>(lParam);
            // Messages that arrive before WM_INITDIALOG find a zero user value, hence the null
            // checks in the other cases.
            SetWindowLongPtrA(dialog, DWLP_USER, lParam);
            if (setup->textControl != 0 && setup->text != nullptr) {
                SetDlgItemTextA(dialog, setup->textControl, setup->text->c_str());
            }
            if (setup->timeoutMs != 0) {
                SetTimer(dialog, setup->timerId, setup->timeoutMs, nullptr);
            }
            // The focus on the close button, rather than on the text, which
            // would show all selected; Enter still presses the button.
            if (const HWND button = GetDlgItem(dialog, setup->closeCommand)) {
                SetFocus(button);
                // FALSE tells the system the focus is already set; TRUE lets it focus the first
                // control itself.
                return FALSE;
            }
            return TRUE;
        }
        case WM_COMMAND: {
            const auto* setup = reinterpret_cast<const DialogSetup*>(GetWindowLongPtrA(dialog, DWLP_USER));
            // Any command other than the close command is left unhandled.
            if (setup == nullptr || LOWORD(wParam) != setup->closeCommand) {
                return FALSE;
            }
            if (setup->timeoutMs != 0) {
                KillTimer(dialog, setup->timerId);
            }
            EndDialog(dialog, kResultClosed);
            return TRUE;
        }
        case WM_TIMER: {
            const auto* setup = reinterpret_cast<const DialogSetup*>(GetWindowLongPtrA(dialog, DWLP_USER));
            if (setup == nullptr || setup->timeoutMs == 0 || wParam != setup->timerId) {
                return FALSE;
            }
            KillTimer(dialog, setup->timerId);
            EndDialog(dialog, kResultTimedOut);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

ResourceDialog::Outcome Run(int resource, WindowHandle owner, const DialogSetup& setup) {
    const INT_PTR result = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(resource),
                                           reinterpret_cast<HWND>(owner), &DialogProcedure,
                                           reinterpret_cast<::LPARAM>(&setup));
    switch (result) {
        case -1:
            return ResourceDialog::Outcome::kNotCreated;
        case kResultClosed:
            return ResourceDialog::Outcome::kClosed;
        case kResultTimedOut:
            return ResourceDialog::Outcome::kTimedOut;
        default:
            // Any other result, such as 0, is reported as kEnded.
            return ResourceDialog::Outcome::kEnded;
    }
}

}  // namespace

ResourceDialog::Outcome ResourceDialog::RunWithText(int resource, WindowHandle owner, int textControl,
                                                    const std::string& text, int closeCommand) {
    DialogSetup setup;
    setup.textControl = textControl;
    setup.text = &text;
    setup.closeCommand = closeCommand;
    return Run(resource, owner, setup);
}

ResourceDialog::Outcome ResourceDialog::RunTimed(int resource, WindowHandle owner, int closeCommand, uintptr_t timerId,
                                                 uint32_t timeoutMs) {
    DialogSetup setup;
    setup.closeCommand = closeCommand;
    setup.timerId = timerId;
    setup.timeoutMs = timeoutMs;
    // No text is set here: textControl stays 0.
    return Run(resource, owner, setup);
}

}  // namespace platform
