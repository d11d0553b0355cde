// Support for the tests of the library's configuration and public calls: running a test body
// in a child process (configuration happens once per process), building small
// configuration documents, and a fake mechanism plugged in through the linked-in table of
// operation tables.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zbgss/tools/config_writer.h"
#include "zbgss/zbgss_types.h"

namespace gss_test {

// Runs `body` in a forked child so that process-wide configuration starts afresh and does
// not leak into other tests. Failures inside the child are printed there; the parent fails
// when the child reports any (or dies).
template <class Body>
void inChild(Body body) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the child process died (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "the child reported the failures above";
}

// ---------------------------------------------------------------------------------------
// Documents.

using Element = zembrica::configwriter::Element;

Element legalValues();
Element globalQop(const std::string& value, const std::string& cipher, const std::string& keyLength,
                  const std::string& mode, const std::string& padding, const std::string& integrity);
Element globalQops();  // Q0 (Blowfish ECB, no digest), QA (AES-128 CBC SHA1), QG (AES-256 GCM SHA256)
// A mechanism element with the required attributes, a MechanismProperties child holding
// `properties` (MechanismEnabled added when missing) and the extra children given.
Element mechanism(const std::string& name, const std::string& prefix, const std::string& oid, bool enabled,
                  std::vector<std::pair<std::string, std::string>> properties = {},
                  std::vector<Element> children = {});
Element mechQop(const std::string& value, const std::string& words);
Element document(std::vector<Element> mechanisms);
// The document's bytes, kept alive for the process.
std::vector<uint8_t>& keep(std::vector<uint8_t> bytes);

// Points the process-wide document at `bytes` (which must stay alive).
void useDocument(const std::vector<uint8_t>& bytes);

// The load-status text collected so far (taken; the next call starts empty).
std::string takeLoadStatus();

std::string textOf(const zbgss_buffer_desc& buffer);

// ---------------------------------------------------------------------------------------
// The fake mechanism. Every object it hands out is a FakeObject whose magic says it came
// from here, so a test sees whether the dispatch passed the mechanism's own structure
// rather than the wrapper around it.

inline constexpr uint32_t kFakeMagic = 0xfa4efa4e;

struct FakeObject {
    uint32_t magic;
    int kind;  // ZBGSS_STRUCT_*
    int id;
};

struct FakeState {
    int calls = 0;                   // slot calls of any kind
    void* lastStructure = nullptr;   // the structure the last slot received
    const zbgss_OID_desc* lastMech = nullptr;  // the OID the last slot received
    size_t lastInputLength = 0;      // length of the last input token or message
    int configureCalls = 0;
    int lastConfigureMode = 0;
    int liveObjects = 0;
    // Scripted answers.
    OM_uint32 initMajor = ZBGSS_S_CONTINUE_NEEDED;
    OM_uint32 failMajor = 0;       // when set, the next wrap/release/delete fails with it
    OM_uint32 failMinor = 0;
    OM_uint32 configureMajorA = 0;  // answer of mechanism A's configure operation
    OM_uint32 configureMinorA = 0;
    OM_uint32 configureMajorB = 0;
    OM_uint32 configureMinorB = 0;
    const char* reportA = nullptr;  // report text of A's configure operation
    // When set, mechanism A's configure operation calls it (to run something while the
    // library is configuring).
    void (*duringConfigureA)() = nullptr;
};

FakeState& fake();

// Table A (full) and table B (a different configure operation and no get_mic).
const zbgss_ftn_table_struct* fakeTableA();
const zbgss_ftn_table_struct* fakeTableB();

// Puts A in place of the ZB2 mechanism and B in place of JWT, then configures the library
// as the driver does (client mode, embedded document). Expects success.
void configureWithFakes();

// A fresh fake object of that kind (counted live until released by the fake).
FakeObject* newFakeObject(int kind);

}  // namespace gss_test
