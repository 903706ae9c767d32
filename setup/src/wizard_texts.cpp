/*
 * Looks up the wizard's wording in English or Indonesian. Fixed wording sits in two constexpr
 * tables indexed by the header's enum values, one of them with a second index for the operation,
 * while failure messages are chosen by comparing a key or an operation. Both routes end in pick,
 * which takes one side of a pair according to the caller's flag. The flag comes in with each call
 * and is not stored here; indonesian_locale derives a value for it from the environment. The
 * returned views point at string literals, so they stay valid for the whole run.
 */
#include "wizard_texts.h"

#include <array>
#include <cstdlib>
#include <string>

namespace orv::setup {

namespace {

// Holds views, not copies, so both members must be given text that outlives every use of the
// result. The string literals in this file meet that rule.
struct Pair {
    std::string_view english;
    std::string_view indonesian;
};

// The result refers to the literal and not to the Pair. That is why error_text can pass a
// temporary Pair and still return a valid view after it is gone.
std::string_view pick(const Pair& pair, bool indonesian) { return indonesian ? pair.indonesian : pair.english; }

// In the order of `Text`.
constexpr std::array texts{
    Pair{"ORV Stream Setup", "Pemasangan ORV Stream"},
    Pair{"Cancel", "Batal"},
    Pair{"Back", "Kembali"},
    Pair{"Continue", "Lanjutkan"},
    Pair{"Show Details", "Tampilkan Detail"},

    Pair{"Welcome to ORV Stream", "Selamat datang di ORV Stream"},
    Pair{"Stream between your PC, TV, and other devices.", "Streaming antara PC, TV, dan perangkat lainnya."},
    Pair{"Host and Player included", "Termasuk Host dan Player"},
    Pair{"To stream to Android TV, you must install ORV Stream for Android on that TV.",
         "Untuk streaming ke Android TV, Anda wajib memasang ORV Stream untuk Android pada TV tersebut."},
    Pair{"Get it on Google Play", "Dapatkan di Google Play"},

    Pair{"Checking your system", "Memeriksa sistem"},
    Pair{"Operating system", "Sistem operasi"},
    Pair{"Architecture", "Arsitektur"},
    Pair{"Package integrity", "Integritas paket"},
    Pair{"Verified", "Terverifikasi"},
    Pair{"Unavailable for installation; uninstall is still available",
         "Tidak tersedia untuk pemasangan; penghapusan tetap tersedia"},
    Pair{"Installed version", "Versi terpasang"},
    Pair{"Not installed", "Belum terpasang"},
    Pair{"Package manager", "Pengelola paket"},
    Pair{"Close ORV Stream before continuing. Close it from its tray menu, then choose Check Again.",
         "Tutup ORV Stream sebelum melanjutkan. Tutup melalui menu tray, lalu pilih Periksa Lagi."},
    Pair{"Another package installation is running. Wait for it to finish, then try again.",
         "Pemasangan paket lain sedang berjalan. Tunggu hingga selesai, lalu coba lagi."},
    Pair{"Check Again", "Periksa Lagi"},
    Pair{"Cancel Update", "Batalkan Pembaruan"},

    Pair{"Installation options", "Pilihan pemasangan"},
    Pair{"Installer version", "Versi installer"},
    Pair{"Get the latest installer", "Unduh installer terbaru"},
    Pair{"Reinstall this version to repair the installation. Your settings and paired devices will be kept.",
         "Pasang ulang versi ini untuk memperbaiki pemasangan. Pengaturan dan perangkat berpasangan tetap disimpan."},
    Pair{"Start ORV Stream when I sign in", "Jalankan ORV Stream saat saya masuk"},

    Pair{"The application will be removed. Your settings and paired devices will be kept. The ORV Stream startup "
         "entry for your account will be removed.",
         "Aplikasi akan dihapus. Pengaturan dan perangkat berpasangan tetap disimpan. Entri startup ORV Stream untuk "
         "akun Anda akan dihapus."},
    Pair{"Cancel Uninstall", "Batalkan Penghapusan"},
    Pair{"Start at sign-in", "Jalankan saat masuk"},
    Pair{"On", "Aktif"},
    Pair{"Off", "Nonaktif"},
    Pair{"Administrator permission is required to make system changes.",
         "Izin administrator diperlukan untuk mengubah sistem."},
    Pair{"Administrator permission was not granted. No installation changes were made.",
         "Izin administrator tidak diberikan. Tidak ada perubahan pemasangan."},
    Pair{"Retry", "Coba Lagi"},

    Pair{"Please wait until this operation finishes.", "Tunggu hingga proses selesai."},
    Pair{"Launch ORV Stream", "Jalankan ORV Stream"},
    Pair{"Restart your computer to finish applying system changes.",
         "Mulai ulang komputer untuk menyelesaikan perubahan sistem."},
    Pair{"Finish", "Selesai"},
    Pair{"Close", "Tutup"},
    Pair{"Try Again", "Coba Lagi"},
    Pair{"Open Download Page", "Buka Halaman Unduhan"},

    Pair{"Preparing", "Menyiapkan"},
    Pair{"Installing dependencies", "Memasang dependensi"},
    Pair{"Finishing", "Menyelesaikan"},
};
// Relies on finishing being the last enumerator, so that its value plus one is the size of the
// enum. An entry added before it on one side alone stops the build. Two swapped entries keep the
// count and compile, so the order has to be checked by eye.
static_assert(texts.size() == static_cast<std::size_t>(Text::finishing) + 1);

// Per use, the texts of install, update, repair and uninstall.
using Row = std::array<Pair, 4>;
// Rows follow OperationText and columns follow the numeric order of Operation. Repair shares the
// wording of install in the three rows of the cancel dialog, and the action and stage rows differ
// only for uninstall.
constexpr std::array operation_texts{
    Row{Pair{"Ready to install", "Siap memasang"}, Pair{"Ready to update", "Siap memperbarui"},
        Pair{"Ready to repair", "Siap memperbaiki"}, Pair{"Uninstall ORV Stream?", "Hapus ORV Stream?"}},
    Row{Pair{"Install ORV Stream", "Pasang ORV Stream"}, Pair{"Update ORV Stream", "Perbarui ORV Stream"},
        Pair{"Repair Installation", "Perbaiki Pemasangan"}, Pair{"Uninstall ORV Stream", "Hapus ORV Stream"}},
    Row{Pair{"Install ORV Stream", "Pasang ORV Stream"}, Pair{"Update ORV Stream", "Perbarui ORV Stream"},
        Pair{"Repair Installation", "Perbaiki Pemasangan"}, Pair{"Removing application", "Menghapus aplikasi"}},
    Row{Pair{"Installing ORV Stream\u2026", "Memasang ORV Stream\u2026"},
        Pair{"Updating ORV Stream\u2026", "Memperbarui ORV Stream\u2026"},
        Pair{"Repairing ORV Stream\u2026", "Memperbaiki ORV Stream\u2026"},
        Pair{"Uninstalling ORV Stream\u2026", "Menghapus ORV Stream\u2026"}},
    Row{Pair{"ORV Stream is installed", "ORV Stream berhasil dipasang"},
        Pair{"ORV Stream is updated", "ORV Stream berhasil diperbarui"},
        Pair{"Installation repaired", "Pemasangan berhasil diperbaiki"},
        Pair{"ORV Stream is uninstalled", "ORV Stream berhasil dihapus"}},
    Row{Pair{"Cancel installation?", "Batalkan pemasangan?"}, Pair{"Cancel update?", "Batalkan pembaruan?"},
        Pair{"Cancel installation?", "Batalkan pemasangan?"}, Pair{"Cancel uninstall?", "Batalkan penghapusan?"}},
    Row{Pair{"Continue installation", "Lanjutkan pemasangan"}, Pair{"Continue update", "Lanjutkan pembaruan"},
        Pair{"Continue installation", "Lanjutkan pemasangan"}, Pair{"Continue uninstall", "Lanjutkan penghapusan"}},
    Row{Pair{"Cancel installation", "Batalkan pemasangan"}, Pair{"Cancel update", "Batalkan pembaruan"},
        Pair{"Cancel installation", "Batalkan pemasangan"}, Pair{"Cancel uninstall", "Batalkan penghapusan"}},
    Row{Pair{"Install", "Pasang"}, Pair{"Update", "Perbarui"}, Pair{"Repair", "Perbaiki"},
        Pair{"Uninstall", "Hapus Pemasangan"}},
};
// The same guard for the rows: entry has the value 8, so nine rows are required. Row fixes the
// number of columns at four, so a further Operation value needs a wider Row and a new Pair in each
// row.
static_assert(operation_texts.size() == static_cast<std::size_t>(OperationText::entry) + 1);

} // namespace

// The enumerator's number is the index and is not range-checked, so only declared values may be
// passed. For example, Text::back is 2 and selects "Back" or "Kembali".
std::string_view text(Text which, bool indonesian) {
    return pick(texts[static_cast<std::size_t>(which)], indonesian);
}

// Picks the row by use, then the column by operation, again without a range check. For example,
// question is row 5, and with update and the English flag it gives "Cancel update?".
std::string_view operation_text(OperationText use, Operation op, bool indonesian) {
    return pick(operation_texts[static_cast<std::size_t>(use)][static_cast<std::size_t>(op)], indonesian);
}

// Keys are compared exactly, including case, from top to bottom. Each branch returns, so at most
// one message applies.
std::string_view error_text(std::string_view key, bool indonesian) {
    if (key == "package")
        return pick({"This installer could not be verified. Download it again from the official website.",
                     "Installer tidak dapat diverifikasi. Unduh kembali dari situs resmi."},
                    indonesian);
    if (key == "unsupported")
        return pick({"This installer supports Debian/Ubuntu desktops on amd64.",
                     "Installer ini mendukung desktop Debian/Ubuntu pada amd64."},
                    indonesian);
    // Borrows the table's wording, so the error page and the checking page cannot drift apart when
    // the sentence is edited. The "running" key below does the same.
    if (key == "busy") return text(Text::busy, indonesian);
    if (key == "network")
        return pick({"Required dependencies could not be downloaded. Check your connection, then try again.",
                     "Dependensi yang diperlukan tidak dapat diunduh. Periksa koneksi lalu coba lagi."},
                    indonesian);
    if (key == "space")
        return pick({"There is not enough disk space to continue.", "Ruang penyimpanan tidak cukup untuk melanjutkan."},
                    indonesian);
    if (key == "running") return text(Text::running, indonesian);
    // Every other key ends here, the empty one included, so a failure key without wording of its
    // own still gives the user a message.
    return pick({"The operation could not be completed. Review the details before trying again.",
                 "Proses tidak dapat diselesaikan. Periksa detail sebelum mencoba lagi."},
                indonesian);
}

std::string_view startup_failure_text(Operation op, bool indonesian) {
    // Uninstall needs its own message because its startup step removes the setting, while the
    // others save it. Install, update and repair share the second message, since the application
    // is present after each of them.
    if (op == Operation::uninstall)
        return pick({"ORV Stream is uninstalled, but its startup setting could not be removed. Try again will retry "
                     "only startup cleanup.",
                     "ORV Stream sudah dihapus, tetapi pengaturan startup tidak dapat dihapus. Coba lagi hanya akan "
                     "mengulang pembersihan startup."},
                    indonesian);
    return pick({"ORV Stream is installed, but the startup setting could not be saved. Try again will retry only the "
                 "startup setting.",
                 "ORV Stream sudah terpasang, tetapi pengaturan startup tidak dapat disimpan. Coba lagi hanya akan "
                 "mengulang penyimpanan pengaturan startup."},
                indonesian);
}

// The first variable with a value decides alone, even when it names another language. With LC_ALL
// as "en_US.UTF-8" and LANG as "id_ID.UTF-8" the result is false, because LANG is not reached.
bool indonesian_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset: with LC_ALL empty and LANG "id_ID.UTF-8" the loop
        // moves on and returns true. The null test must come first, as getenv returns null for a
        // missing name.
        if (value != nullptr && *value != '\0') return std::string_view(value).starts_with("id");
    }
    // With none of the three set, the wizard falls back to English.
    return false;
}

} // namespace orv::setup
