// A thread's COM as the guards leave it: each guard enters the apartment it
// asks for or stays in the one the thread has, and undoes exactly its own
// part, so the thread ends as it began. The shell's open goes through one,
// seen from inside the call through its test seam.
#include "system/windows/com_apartment.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "system/child_process.h"
#include "system/windows/shell_open_seam.h"

namespace sys {
namespace {

// The calling thread's apartment: "none", "single" or "multi". A thread that
// never set COM up is "none" even while another thread of the process keeps
// the multithreaded apartment open (COM calls that implicit).
std::string apartment_now() {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    if (FAILED(CoGetApartmentType(&type, &qualifier))) return "none";
    switch (type) {
        case APTTYPE_STA:
        case APTTYPE_MAINSTA:
            return "single";
        case APTTYPE_MTA:
            return qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA ? "none" : "multi";
        default:
            return "other";
    }
}

// The calling thread's apartment as the shell's open asks the shell, for a
// target that no handler takes (Wine's shell needs no COM for it, so only
// the seam shows what the call runs with).
std::string apartment_during_open() {
    std::string seen = "the shell was not asked";
    const std::function<void()> look = [&] { seen = apartment_now(); };
    set_shell_open_hook(&look);
    EXPECT_TRUE(open_with_default_handler("C:\\pelorin-no-such-folder\\no-such-file.txt").has_value());
    set_shell_open_hook(nullptr);
    return seen;
}

TEST(ComApartment, EntersOrKeepsTheThreadsApartmentAndUndoesOnlyItsOwnPart) {
    struct row {
        std::optional<apartment> before;  // the thread's own set-up, if any
        std::string was;
        HRESULT result;
        std::string during;
    };
    const row rows[] = {
        {std::nullopt, "none", S_OK, "single"},
        {apartment::single_threaded, "single", S_FALSE, "single"},
        {apartment::multithreaded, "multi", RPC_E_CHANGED_MODE, "multi"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.was);
        std::thread([&] {
            std::optional<com_apartment> own;
            if (r.before) own.emplace(*r.before);
            ASSERT_EQ(apartment_now(), r.was);
            {
                const com_apartment guard(apartment::single_threaded);
                EXPECT_EQ(guard.result(), r.result);
                EXPECT_EQ(guard.entered(), r.result != RPC_E_CHANGED_MODE);
                EXPECT_EQ(apartment_now(), r.during);
            }
            EXPECT_EQ(apartment_now(), r.was);
            // The shell's open calls the shell in the apartment a guard gives
            // (single-threaded unless the thread is multithreaded already) and
            // leaves the thread as it found it.
            EXPECT_EQ(apartment_during_open(), r.during);
            EXPECT_EQ(apartment_now(), r.was);
            own.reset();
            EXPECT_EQ(apartment_now(), "none");
        }).join();
    }
}

}  // namespace
}  // namespace sys
