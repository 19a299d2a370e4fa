// The program's one controller: its state, the two windows it can build (the
// alert and the PIN window), the actions of their buttons and the one line it
// prints before it ends.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "prompt_logic.hpp"
#include "widgets.hpp"

namespace prompt {

class PINPromptWindow {
  public:
    // `args` is the whole command line; the result line goes to `resultFd`.
    PINPromptWindow(std::vector<std::string> args, int resultFd);
    PINPromptWindow(const PINPromptWindow&) = delete;
    PINPromptWindow& operator=(const PINPromptWindow&) = delete;

    void applicationDidFinishLaunching();
    void setupAlertWindow();
    void setupPinPromptWindow();
    void toggleEye();
    void controlTextDidChange(GtkWidget* field);
    void cancelAction();
    void confirmAction();
    void setupMainMenu();

    // Stored state.
    std::unique_ptr<ModernPromptWindow> window;
    GtkWidget* visualEffectView = nullptr;
    GtkWidget* securePinField = nullptr;
    GtkWidget* plainPinField = nullptr;
    GtkWidget* pinContainer = nullptr;
    GtkWidget* eyeButton = nullptr;
    GtkWidget* lockImageView = nullptr;
    bool isPinVisible = false;
    PromptOptions options;

  private:
    // The window set-up that the alert and the PIN window share.
    void setupWindow(double width, double height);
    void show(GtkWidget* firstResponder);
    // Writes the one result line and ends the event loop; later calls do nothing.
    void finish(std::string_view line);
    void wireKeys(bool returnConfirms);

    std::vector<std::string> args_;
    int resultFd_;
    bool finished_ = false;
    bool syncing_ = false;
    bool dark_ = false;
    std::vector<std::unique_ptr<ModernActionButton>> buttons_;
    GtkAccelGroup* accelGroup_ = nullptr;
};

}  // namespace prompt
