/*
 * Builds the About box on the first Show and reuses it until it is destroyed. The two widget
 * pointers are the only state: Show creates the dialog and its text view when m_dialog is null,
 * and the "destroy" handler OnDestroy clears both. An OK press, the close box, Close and the
 * destructor all end in that handler, so the next Show builds a fresh box. Each Show replaces the
 * text, raises the window and logs what the buffer holds as one escaped line.
 */
#include "tray/KvAboutDialog.h"

#include <gtk/gtk.h>

#include "log/KvLog.h"
#include "tray/KvAboutText.h"
#include "tray/KvTrayResources.h"

namespace kv {
namespace {

// The dialog's size in dialog units, and dialog units in pixels for an
// 8-point font: a quarter of the average character width and an eighth of
// the character height.
constexpr int kDialogWidthUnits = 223;
constexpr int kDialogHeightUnits = 194;
constexpr int kTextWidthUnits = 191;
constexpr int kTextHeightUnits = 147;
// 3/2 is a quarter of a 6-pixel average width, and 13/8 an eighth of a 13-pixel height, in integer
// arithmetic: 223 units give 669/2 = 334 pixels, and 194 units give 2522/8 = 315.
constexpr int PixelsX(int units) { return units * 3 / 2; }
constexpr int PixelsY(int units) { return units * 13 / 8; }

}  // namespace

KvAboutDialog::~KvAboutDialog() { Close(); }

void KvAboutDialog::Show(const std::string& text) {
    // The widgets are built only when no box is open; otherwise the open box is reused and only
    // its text changes.
    if (m_dialog == nullptr) {
        m_dialog =
            gtk_dialog_new_with_buttons(kAboutTitle, nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, "OK", kDialogOk, nullptr);
        gtk_window_set_default_size(GTK_WINDOW(m_dialog), PixelsX(kDialogWidthUnits), PixelsY(kDialogHeightUnits));
        gtk_window_set_position(GTK_WINDOW(m_dialog), GTK_WIN_POS_CENTER);
        gtk_dialog_set_default_response(GTK_DIALOG(m_dialog), kDialogOk);
        // Any answer (OK, Enter, the close box) ends the box.
        g_signal_connect(m_dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        // Passing this makes OnDestroy clear the pointers on every destroy path. The destructor
        // calls Close, so the handler runs while the object still exists.
        g_signal_connect(m_dialog, "destroy", G_CALLBACK(OnDestroy), this);

        GtkWidget* frame = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(frame), GTK_SHADOW_IN);
        // The text wraps, so it never needs a horizontal bar; a vertical bar appears only when the
        // text is taller than the area.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(frame), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_widget_set_size_request(frame, PixelsX(kTextWidthUnits), PixelsY(kTextHeightUnits));
        gtk_widget_set_margin_start(frame, 12);
        gtk_widget_set_margin_end(frame, 12);
        gtk_widget_set_margin_top(frame, 12);
        gtk_widget_set_vexpand(frame, TRUE);
        m_textView = gtk_text_view_new();
        gtk_widget_set_name(m_textView, "kvAboutText");
        gtk_text_view_set_editable(GTK_TEXT_VIEW(m_textView), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(m_textView), FALSE);
        gtk_text_view_set_justification(GTK_TEXT_VIEW(m_textView), GTK_JUSTIFY_CENTER);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(m_textView), GTK_WRAP_WORD_CHAR);
        gtk_container_add(GTK_CONTAINER(frame), m_textView);
        gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(m_dialog))), frame, TRUE, TRUE, 0);
        gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(m_dialog), kDialogOk));
    }
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(m_textView));
    // Replaces any earlier text when the box is already open.
    gtk_text_buffer_set_text(buffer, text.c_str(), static_cast<gint>(text.size()));
    gtk_widget_show_all(m_dialog);
    gtk_window_present(GTK_WINDOW(m_dialog));

    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // The log is read back from the buffer rather than taken from text, so it shows what the box
    // actually holds. The returned copy is allocated and must be given back with g_free.
    gchar* shown = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    KvLog::GetInstance()->LogString("KvAboutDialog::Show()", KvAboutText::ForLog(shown).c_str(), 3);
    g_free(shown);
}

void KvAboutDialog::Close() {
    if (m_dialog != nullptr) {
        // After this the pointers are null, so IsOpen is false and a second Close does nothing.
        gtk_widget_destroy(m_dialog);  // OnDestroy forgets it
    }
}

void KvAboutDialog::OnDestroy(GtkWidget* /*widget*/, void* self) {
    auto* dialog = static_cast<KvAboutDialog*>(self);
    dialog->m_dialog = nullptr;
    dialog->m_textView = nullptr;
}

}  // namespace kv
