// The order in which the runtime is looked for and what counts as one,
// against a table of registrations and files (the system as the search
// sees it). qmvacc_runtime_test.cpp starts the program over the real
// registry for a few of these rows.
#include "shell/win32/webview2/runtime_search.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "system/windows/wide_text.h"

namespace qmvacc::webview2 {
namespace {

namespace fs = std::filesystem;

// Client ids of the four channels the search accepts. table_system compares keys as plain text, so
// braces and capitals here have to match what find_runtime asks for, or a registration goes
// unseen.
constexpr std::string_view stable = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr std::string_view beta = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
constexpr std::string_view dev = "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}";
constexpr std::string_view canary = "{65C35B14-6C1D-4122-AC46-7148CC9D6497}";
// The browser registers under the same Clients key. Its row gives it a good version, location and
// DLL and still expects the bare looked_for text, so the id alone rules it out, without a "passed
// over" remark.
constexpr std::string_view edge_browser = "{56EB18F8-B008-4CBD-B6D2-8C97FE7E9062}";

std::string text_of(std::wstring_view text) { return sys::from_wide(text, sys::unpaired_surrogates::replace); }

constexpr auto machine = registry_root::machine;
constexpr auto user = registry_root::user;

// One client's registration: Clients\{id} with pv and location (either may be missing).
struct registration {
    registry_root root;
    std::string_view client;
    // nullopt is a value that is missing, L"" one that is present but empty; the last row of the
    // first test uses L"" and expects "no version, not installed".
    std::optional<std::wstring> pv;
    std::optional<std::wstring> location;
};

// The registry and the file system as two fixed lists: what is not listed does not exist. Nothing
// changes after construction, so an answer does not depend on how often or in what order
// find_runtime asks.
class table_system final : public runtime_search_system {
public:
    table_system(std::vector<registration> registered, std::set<fs::path> files)
        : registered_(std::move(registered)), files_(std::move(files)) {}

    // The first registration with this root and key answers, even with nullopt, so a second one
    // for the same root and client would not be read. A name other than pv or location ends in
    // nullopt.
    std::optional<std::wstring> registry_text(registry_root root, std::string_view key,
                                              std::string_view name) const override {
        for (const registration& r : registered_) {
            // The comparison is exact, though the real registry ignores case.
            if (r.root != root || key != "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + std::string(r.client)) continue;
            if (name == "pv") return r.pv;
            if (name == "location") return r.location;
        }
        return std::nullopt;
    }
    // Just the file has to be listed, not the folders above it. No disk is asked, so the rows hold
    // on a machine without these drives.
    bool is_file(const fs::path& path) const override { return files_.contains(path); }

private:
    std::vector<registration> registered_;
    std::set<fs::path> files_;
};

// loader is built from this path, so it has to be initialised first; looked_for repeats the folder
// as text and has to change along with it.
const fs::path program = L"C:\\Pelorin";
const fs::path loader = program / L"WebView2Loader.dll";

// The runtime's DLL in version `pv` below `location`.
fs::path dll_in(const std::wstring& location, const std::wstring& pv) {
    // For machine_folder and version this gives C:\Program Files
    // (x86)\Microsoft\EdgeWebView\Application\131.0.2903.146\EBWebView\x64\EmbeddedBrowserWebView.dll.
    // With an empty location the path is relative and begins with the version.
    return fs::path(location) / pv / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

const std::wstring machine_folder = L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
const std::wstring user_folder = L"C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";
const std::wstring beta_folder = L"C:\\Program Files (x86)\\Microsoft\\Edge Beta\\Application";
const std::wstring dev_folder = L"C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge Dev\\Application";
const std::wstring canary_folder = L"C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge SxS\\Application";
const std::wstring edge_folder = L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application";
const std::wstring version = L"131.0.2903.146";

// The whole failure text, compared word for word, so a change of wording in the search has to be
// made here too. It says "not set", so it fits only rows without a fixed folder.
const std::string looked_for =
    "no WebView2 runtime is installed (0x80070002): looked for C:\\Pelorin\\WebView2Loader.dll, then the folder "
    "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names (not set), then the runtime EdgeUpdate registers (stable, Beta, Dev, "
    "Canary; machine-wide, then per user)";

struct found {
    runtime_entry::kind through;
    fs::path dll;
    // The default lets rows for registered runtimes leave the type out. For a loader it means
    // nothing and is not compared.
    runtime_type type = runtime_type::installed;
};

struct row {
    const char* name;
    std::vector<registration> registered;
    std::set<fs::path> files;
    // nullopt is a variable that is not set, L"" one set to nothing; the rows expect the search to
    // go on to the registry in both cases.
    std::optional<std::wstring> fixed_folder;  // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
    std::variant<found, std::string> expected;  // the runtime taken, or the failure's whole text
};

// Each row gets its own table_system and one call of find_runtime, whose answer is either an entry
// or a failure text. The row's expected variant says which of the two it must be, and then the
// contents are compared.
TEST(RuntimeSearch, FindsTheRuntimeInItsOrderAndTakesOnlyCandidatesThatCount) {
    using kind = runtime_entry::kind;
    const fs::path machine_dll = dll_in(machine_folder, version);
    const fs::path user_dll = dll_in(user_folder, version);
    const registration stable_machine{machine, stable, version, machine_folder};
    const registration stable_user{user, stable, version, user_folder};
    const found machine_runtime{kind::runtime, machine_dll};
    const found user_runtime{kind::runtime, user_dll};
    // A fixed-version folder has no version folder inside it, so dll_in, which puts one in, does
    // not fit here.
    const fs::path fixed_dll = L"D:\\Fixed\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

    const row rows[] = {
        {"nothing anywhere", {}, {}, std::nullopt, looked_for},
        // The documented way in comes first, whatever else there is.
        {"the loader beside the program", {stable_machine}, {loader, machine_dll, fixed_dll}, L"D:\\Fixed",
         found{kind::loader, loader}},
        {"the fixed-version folder before the registry", {stable_machine}, {machine_dll, fixed_dll}, L"D:\\Fixed",
         found{kind::runtime, fixed_dll, runtime_type::fixed_version}},
        {"a relative fixed-version folder lies below the program's",
         {},
         {program / L"runtime\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
         L"runtime",
         found{kind::runtime, program / L"runtime\\EBWebView\\x64\\EmbeddedBrowserWebView.dll",
               runtime_type::fixed_version}},
        // What the variable asks for or nothing: no other runtime instead.
        {"a fixed-version folder without the runtime's DLL",
         {stable_machine},
         {machine_dll},
         L"D:\\Fixed",
         "the WebView2 runtime that WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names is missing: no "
         "D:\\Fixed\\EBWebView\\x64\\EmbeddedBrowserWebView.dll (0x80070002)"},
        {"an empty variable is no folder", {stable_machine}, {machine_dll}, L"", machine_runtime},
        {"machine-wide only", {stable_machine}, {machine_dll}, std::nullopt, machine_runtime},
        {"per user only", {stable_user}, {user_dll}, std::nullopt, user_runtime},
        {"machine-wide before per user", {stable_user, stable_machine}, {machine_dll, user_dll}, std::nullopt,
         machine_runtime},
        {"machine-wide uninstalled (0.0.0.0)",
         {{machine, stable, L"0.0.0.0", machine_folder}, stable_user},
         {dll_in(machine_folder, L"0.0.0.0"), user_dll},
         std::nullopt,
         user_runtime},
        {"machine-wide without the runtime's DLL", {stable_machine, stable_user}, {user_dll}, std::nullopt,
         user_runtime},
        {"machine-wide older than the oldest taken",
         {{machine, stable, L"86.0.615.99", machine_folder}, stable_user},
         {dll_in(machine_folder, L"86.0.615.99"), user_dll},
         std::nullopt,
         user_runtime},
        {"the oldest taken",
         {{machine, stable, L"86.0.616.0", machine_folder}},
         {dll_in(machine_folder, L"86.0.616.0")},
         std::nullopt,
         found{kind::runtime, dll_in(machine_folder, L"86.0.616.0")}},
        {"machine-wide without a location", {{machine, stable, version, std::nullopt}, stable_user},
         {dll_in(L"", version), user_dll}, std::nullopt, user_runtime},
        {"machine-wide with a relative location",
         {{machine, stable, version, L"EdgeWebView\\Application"}, stable_user},
         {dll_in(L"EdgeWebView\\Application", version), program / dll_in(L"EdgeWebView\\Application", version),
          user_dll},
         std::nullopt,
         user_runtime},
        // Channels before scopes: the stable runtime per user before Beta machine-wide.
        {"stable per user before Beta machine-wide",
         {{machine, beta, version, beta_folder}, stable_user},
         {dll_in(beta_folder, version), user_dll},
         std::nullopt,
         user_runtime},
        {"Beta only", {{machine, beta, version, beta_folder}}, {dll_in(beta_folder, version)}, std::nullopt,
         found{kind::runtime, dll_in(beta_folder, version)}},
        {"Dev before Canary",
         {{user, canary, version, canary_folder}, {user, dev, version, dev_folder}},
         {dll_in(canary_folder, version), dll_in(dev_folder, version)},
         std::nullopt,
         found{kind::runtime, dll_in(dev_folder, version)}},
        {"Canary per user", {{user, canary, version, canary_folder}}, {dll_in(canary_folder, version)}, std::nullopt,
         found{kind::runtime, dll_in(canary_folder, version)}},
        {"the Edge browser is no runtime",
         {{machine, edge_browser, version, edge_folder}},
         {dll_in(edge_folder, version)},
         std::nullopt,
         looked_for},
        // A failure names every registration passed over, and why.
        {"every registration passed over",
         {{machine, stable, L"0.0.0.0", machine_folder},
          stable_user,
          {machine, beta, L"85.0.564.40", beta_folder},
          {user, dev, L"131.0.2903", dev_folder},
          {user, canary, version, std::nullopt},
          {machine, canary, L"", canary_folder}},
         {},
         std::nullopt,
         looked_for + "; passed over the stable runtime machine-wide: version 0.0.0.0, not installed"
                      "; passed over the stable runtime per user: no " +
             text_of(user_dll.native()) +
             "; passed over the Beta runtime machine-wide: version 85.0.564.40, older than 86.0.616.0"
             "; passed over the Dev runtime per user: version \"131.0.2903\" is not four numbers"
             "; passed over the Canary runtime machine-wide: no version, not installed"
             "; passed over the Canary runtime per user: version 131.0.2903.146, no location"},
    };
    for (const row& r : rows) {
        // Puts the row's name into each failure reported in this pass; without it the shared
        // checks below would not tell which row failed.
        SCOPED_TRACE(r.name);
        const table_system system(r.registered, r.files);
        const auto result = find_runtime(system, program, r.fixed_folder);
        if (const auto* failure = std::get_if<std::string>(&r.expected)) {
            if (const auto* taken = std::get_if<runtime_entry>(&result)) {
                // Reported by hand, since std::get on the wrong alternative would throw and end
                // the test before the remaining rows ran.
                ADD_FAILURE() << "took " << taken->dll;
            } else {
                EXPECT_EQ(std::get<std::string>(result), *failure);
            }
            // This row holds no found, so the std::get<found> below would throw.
            continue;
        }
        if (const auto* failure = std::get_if<std::string>(&result)) {
            ADD_FAILURE() << *failure;
            continue;
        }
        const runtime_entry& taken = std::get<runtime_entry>(result);
        const found& expected = std::get<found>(r.expected);
        EXPECT_EQ(taken.through, expected.through);
        EXPECT_EQ(taken.dll, expected.dll);
        // The type matters just for a runtime called directly, where it is passed on as an
        // argument; the loader works it out itself.
        if (expected.through == kind::runtime) {
            EXPECT_EQ(taken.type, expected.type);
        }
    }
}

TEST(RuntimeSearch, AVersionIsFourNumbersAndNothingElse) {
    // Refused texts are expected as nullopt. 131.0.2903 has three parts and 131.0.2903.146.1 five;
    // 131.0..146 has four, but one is empty. 999999999, the largest number of nine digits, still
    // fits a 32-bit part.
    const std::pair<std::wstring, std::optional<runtime_version>> rows[] = {
        {L"131.0.2903.146", runtime_version{131, 0, 2903, 146}},
        {L"0.0.0.0", runtime_version{0, 0, 0, 0}},
        {L"999999999.0.0.1", runtime_version{999999999, 0, 0, 1}},
        {L"", std::nullopt},
        {L"131.0.2903", std::nullopt},
        {L"131.0.2903.146.1", std::nullopt},
        {L"131.0..146", std::nullopt},
        {L"131.0.2903.", std::nullopt},
        {L".131.0.2903", std::nullopt},
        {L" 131.0.2903.146", std::nullopt},
        {L"131.0.2903.146 ", std::nullopt},
        {L"131.0.2903.14a", std::nullopt},
        {L"-1.0.0.0", std::nullopt},
        {L"+1.0.0.0", std::nullopt},
        // Ten digits could overflow the part; no real version has them.
        {L"1000000000.0.0.0", std::nullopt},
        {L"\uff11.0.0.0", std::nullopt},  // a fullwidth digit
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(parse_runtime_version(text), expected) << text_of(text);
    }
}

}  // namespace
}  // namespace qmvacc::webview2
