// The wizard's privileged run: starting the applier through pkexec, reading
// its lines asynchronously on the main loop, and completing the operation.
#include <string>
#include <vector>

#include "orv/setup/autostart.h"
#include "wizard.h"
#include "wizard_layout.h"
#include "wizard_texts.h"

namespace orv::setup {

namespace {

constexpr std::size_t log_limit = 65536;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

} // namespace

// Runs from a clean log, error key and result flag, because `complete` prefers a key that is
// already recorded and would otherwise report the failure of an earlier run. A call made while an
// applier is running does nothing, so there is one subprocess and one reader at a time.
void Wizard::start() {
    if (subprocess_ != nullptr) return;
    state_.log.clear();
    state_.error_key.clear();
    state_.result_seen = false;
    std::error_code ignored;
    // The marker is looked for before the run and again in `complete`. Once true the flag stays
    // true, so a restart that was already pending is reported too. The `error_code` overload keeps
    // a failed lookup from throwing.
    if (std::filesystem::exists(context_.reboot_marker, ignored)) state_.reboot_required = true;
    state_.stage = text(Text::preparing, state_.indonesian);
    state_.page = Page::progress;
    render();

    // The words are the elevation command, the program, "--apply", the directory and the
    // operation's name, each passed as its own argument with no shell between, so spaces in a path
    // need no quoting.
    std::vector<std::string> command = context_.elevation;
    command.push_back(context_.program.string());
    command.push_back("--apply");
    command.push_back(context_.directory.string());
    command.emplace_back(operation_name(state_.operation));
    // `argv` only points into the strings of `command`, which must stay unchanged until the
    // process has been spawned. The null entry ends the array.
    std::vector<const gchar*> argv;
    for (const auto& word : command) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    GError* failure = nullptr;
    // Standard input stays a pipe for the later "APPLY". Errors are merged into standard output,
    // so one reader sees both in the order they were written.
    subprocess_ = g_subprocess_newv(argv.data(),
                                    static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                                  G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                  G_SUBPROCESS_FLAGS_STDERR_MERGE),
                                    &failure);
    if (subprocess_ == nullptr) {
        append(failure != nullptr && failure->message != nullptr ? failure->message : "process");
        g_clear_error(&failure);
        error("authorization");
        return;
    }
    // The pipe belongs to the subprocess and the new reader takes its own reference to it;
    // `release_run` drops the reader and the subprocess.
    reader_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(subprocess_));
    // `render` ran above while `subprocess_` was still null, so the buttons have to be set again
    // now.
    set_buttons(); // no language change or going back while the applier runs
    read_line();
}

// Asks for one line. `on_line` asks for the next only after handling this one, so two reads never
// overlap on the stream. The stop character is left in the stream, and `on_line` has to consume
// it.
void Wizard::read_line() {
    g_data_input_stream_read_upto_async(reader_, "\n", 1, G_PRIORITY_DEFAULT, cancellable_, on_line, this);
}

void Wizard::on_line(GObject* stream, GAsyncResult* result, gpointer self) {
    auto* reader = G_DATA_INPUT_STREAM(stream);
    GError* failure = nullptr;
    gsize length = 0;
    gchar* line = g_data_input_stream_read_upto_finish(reader, result, &length, &failure);
    if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // The wizard is gone; `self` must not be touched.
        g_error_free(failure);
        g_free(line);
        return;
    }
    auto* wizard = static_cast<Wizard*>(self);
    if (line != nullptr) {
        // A line ends with its line feed, which is then already buffered;
        // text cut off by the end of the output is output, never a line of
        // the protocol.
        const bool complete = g_buffered_input_stream_get_available(G_BUFFERED_INPUT_STREAM(reader)) > 0;
        // Without this the next read would stop at once on the same line feed and return an empty
        // line.
        if (complete) g_data_input_stream_read_byte(reader, nullptr, nullptr);
        // The output may hold any bytes, while the log and the GTK widgets need valid UTF-8, so
        // invalid bytes are replaced here.
        gchar* valid = g_utf8_make_valid(line, static_cast<gssize>(length));
        std::string text(valid);
        g_free(valid);
        g_free(line);
        g_clear_error(&failure);
        if (!complete) {
            wizard->append(text);
            wizard->output_ended();
            return;
        }
        wizard->line_read(std::move(text));
        wizard->read_line();
        return;
    }
    if (failure != nullptr) {
        wizard->append(failure->message);
        g_error_free(failure);
    }
    wizard->output_ended();
}

// Sorts one complete line: protocol lines change the state, and all other text goes to the log and
// may move the stage or mark a network failure.
void Wizard::line_read(std::string line) {
    const bool id = state_.indonesian;
    if (line == "ORV-SETUP:READY") {
        if (state_.closing) return;
        // Set before rendering and before the write, so Cancel is already disabled when the
        // applier is told to go on.
        state_.committed = true;
        render();
        GOutputStream* input = g_subprocess_get_stdin_pipe(subprocess_);
        // If the write fails the key is recorded and the run goes on to its normal end, where
        // `complete` reports it.
        if (!g_output_stream_write_all(input, "APPLY\n", 6, nullptr, nullptr, nullptr)) state_.error_key = "transaction";
        g_output_stream_close(input, nullptr, nullptr);
    } else if (line == "ORV-SETUP:RESULT:success") {
        state_.result_seen = true;
    } else if (line.size() > 15 && line.starts_with("ORV-SETUP:ERROR:")) {
        // The prefix is 16 characters long, so "ORV-SETUP:ERROR:space" gives "space". An empty key
        // is allowed and `complete` then picks one. A general "transaction" does not replace
        // "network", because the earlier line named the cause more exactly.
        std::string key = line.substr(16);
        if (!(key == "transaction" && state_.error_key == "network")) state_.error_key = std::move(key);
    } else if (line.starts_with("ORV-SETUP:STAGE:")) {
        // What follows the prefix is not used; the text shown depends on the operation and the
        // language.
        set_stage(operation_text(OperationText::stage, state_.operation, id));
    } else {
        append(line);
        if (contains(line, "Failed to fetch") || contains(line, "Could not resolve") ||
            contains(line, "Temporary failure resolving"))
            state_.error_key = "network";
        // The stage follows the first words of the package tools' output: "Get:" shows the
        // dependency text, "Unpacking " the operation's own text and "Setting up " the finishing
        // text.
        if (line.starts_with("Get:"))
            set_stage(text(Text::installing_dependencies, id));
        else if (line.starts_with("Unpacking "))
            set_stage(operation_text(OperationText::stage, state_.operation, id));
        else if (line.starts_with("Setting up "))
            set_stage(text(Text::finishing, id));
    }
}

// The end of the output does not give the exit status, so the wait for the process comes before
// `complete`.
void Wizard::output_ended() {
    g_subprocess_wait_async(subprocess_, cancellable_, on_exit, this);
}

void Wizard::on_exit(GObject* subprocess, GAsyncResult* result, gpointer self) {
    GError* failure = nullptr;
    g_subprocess_wait_finish(G_SUBPROCESS(subprocess), result, &failure);
    if (g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(failure);
        return; // the wizard is gone
    }
    g_clear_error(&failure);
    // A process ended by a signal has no exit status; it is passed on as -1, which matches neither
    // success nor a refused authorization.
    const bool exited = g_subprocess_get_if_exited(G_SUBPROCESS(subprocess)) == TRUE;
    const int status = exited ? g_subprocess_get_exit_status(G_SUBPROCESS(subprocess)) : -1;
    static_cast<Wizard*>(self)->complete(exited, status);
}

void Wizard::complete(bool exited, int status) {
    // Success takes all three: a normal exit, status 0 and the result line.
    const bool succeeded = exited && status == 0 && state_.result_seen;
    // Released before anything is rendered, since `set_buttons` and `start` take a non-null
    // `subprocess_` for a running applier.
    release_run();
    // The flag is cleared so that Cancel works again, but its old value is still needed to choose
    // the error below.
    const bool apply_sent = state_.committed;
    state_.committed = false;
    if (succeeded) {
        std::error_code ignored;
        if (!state_.reboot_required && std::filesystem::exists(context_.reboot_marker, ignored))
            state_.reboot_required = true;
        save_startup();
        return;
    }
    std::string key = state_.error_key;
    // pkexec exits with 126 or 127 when authorization is dismissed or not obtained. Status 126
    // before "APPLY" gives "authorization"; the same status after it gives "transaction", as does
    // -1.
    if (key.empty()) key = !apply_sent && (status == 126 || status == 127) ? "authorization" : "transaction";
    error(key);
}

// Runs after the package operation has succeeded. An uninstall always turns the entry off; other
// operations touch it only when the choice differs from the saved one. `startup_saved` changes
// only on success, so a retry after an exception finds the same difference and tries again.
void Wizard::save_startup() {
    try {
        if (state_.operation == Operation::uninstall)
            startup(context_.startup_entry, false);
        else if (state_.startup_wanted != state_.startup_saved)
            startup(context_.startup_entry, state_.startup_wanted);
    } catch (const std::exception& failure) {
        append(failure.what());
        error("startup");
        return;
    }
    state_.startup_saved = state_.startup_wanted;
    state_.page = Page::done;
    render();
}

void Wizard::finish_startup() { save_startup(); }

// Also works when nothing is held. The null pointers are what marks the applier as no longer
// running.
void Wizard::release_run() {
    if (reader_ != nullptr) g_object_unref(reader_);
    if (subprocess_ != nullptr) g_object_unref(subprocess_);
    reader_ = nullptr;
    subprocess_ = nullptr;
}

void Wizard::append(std::string_view text) {
    // A full log drops further text. This also keeps the subtraction below from wrapping round.
    if (state_.log.size() > log_limit - 1) return;
    std::string piece(text);
    piece += '\n';
    // With 65,530 bytes in the log, a piece of 10 bytes is cut to 6. The cut may fall inside a
    // character, so the piece is then shortened to its last valid one.
    if (piece.size() > log_limit - state_.log.size()) piece.resize(log_limit - state_.log.size());
    const gchar* end = nullptr;
    if (!g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), &end))
        piece.resize(static_cast<std::size_t>(end - piece.data()));
    state_.log += piece;
    // The view gets the same shortened piece as the log, so the two stay equal without filling the
    // view again.
    if (widgets_.log_view != nullptr) append_to_view(widgets_.log_view, piece);
}

void Wizard::set_stage(std::string_view text) {
    if (text == state_.stage) return;
    // Kept even when no label is present, so that the next `render` of the progress page shows it.
    state_.stage = text;
    if (widgets_.stage_label != nullptr) gtk_label_set_text(GTK_LABEL(widgets_.stage_label), state_.stage.c_str());
}

} // namespace orv::setup
