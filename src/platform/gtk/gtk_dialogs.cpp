// The dialog facility on GTK: a non-modal message dialog answered through a
// callback off the main thread, and the native folder chooser.

#include "platform/gtk/gtk_internal.h"

namespace vanto_ai::gtk {

// Returns at once. The dialog is built on the main thread through post_to_main, and on_answer
// hears the choice later. It is not tied to any window, because it has no parent.
void GtkShell::show_message_dialog(shell::MessageDialog dialog, shell::MessageAnswer on_answer) {
    post_to_main([dialog = std::move(dialog), on_answer = std::move(on_answer)] {
        // Error and Warning map to their own GTK types; any other kind is shown as information.
        GtkMessageType type = dialog.kind == shell::MessageKind::Error     ? GTK_MESSAGE_ERROR
                              : dialog.kind == shell::MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                           : GTK_MESSAGE_INFO;
        // The text goes through "%s", so any percent signs in it show as they are instead of being
        // read as a format.
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE,
                                                "%s", dialog.text.c_str());
        gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
        // A cancel button appears only when a cancel label is given. OK is always added and made
        // the default response.
        if (dialog.cancel_label)
            gtk_dialog_add_button(GTK_DIALOG(box), dialog.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(box), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        // The callback is copied to the heap and belongs to the signal connection: the destroy
        // notify below deletes it when the connection goes.
        auto* answer = new shell::MessageAnswer(on_answer);
        g_signal_connect_data(
            box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                // The callback is cleared after its first use, so a response that comes again
                // answers nothing.
                auto* cb = static_cast<shell::MessageAnswer*>(data);
                // Only OK, YES or ACCEPT count as confirmed. Closing the dialog any other way,
                // such as through its window frame, reports false.
                bool confirmed = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ||
                                 response == GTK_RESPONSE_ACCEPT;
                // The answer goes to a thread of its own, never the main thread.
                if (*cb) std::thread([f = *cb, confirmed] { f(confirmed); }).detach();
                *cb = nullptr;
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            answer, [](gpointer data, GClosure*) { delete static_cast<shell::MessageAnswer*>(data); },
            G_CONNECT_DEFAULT);
        gtk_window_present(GTK_WINDOW(box));
    });
}

// Blocks the caller until the chooser is answered. The main thread is refused because it would
// wait on itself while the chooser needs its loop.
Result<std::optional<std::filesystem::path>> GtkShell::pick_folder(shell::FolderDialog dialog) {
    if (is_main_thread()) return make_error("the folder dialog can't be shown from the main thread");
    using Answer = std::optional<std::filesystem::path>;
    using Done = std::function<void(Result<Answer>)>;
    // The task runs on the main loop and hands its answer to done. The wait fails with
    // kLoopEndedText if the loop ends first.
    return wait_on_main<Answer>([dialog = std::move(dialog)](Done done) {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            dialog.title.empty() ? "Choose a folder" : dialog.title.c_str(), nullptr,
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
        if (dialog.start_dir)
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog.start_dir->c_str());
        g_signal_connect_data(
            chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto& answer_to = *static_cast<Done*>(data);
                Answer answer;
                // A response other than ACCEPT, or an accept without a filename, yields an empty
                // optional: no folder was chosen, and that is not an error.
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                        answer = std::filesystem::path(name);
                        g_free(name);
                    }
                }
                // done is called once and then cleared, so a repeated response cannot settle the
                // wait twice.
                if (answer_to) answer_to(std::move(answer));
                answer_to = nullptr;
                // Drops the reference taken by gtk_file_chooser_native_new once the answer is in.
                g_object_unref(d);
            }),
            new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
            G_CONNECT_DEFAULT);
        // Showing returns at once; the answer arrives only through the response handler above.
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

}  // namespace vanto_ai::gtk
