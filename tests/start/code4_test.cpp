// Starting and tearing down a context, and the error state every operation
// obeys.
#include "context/code4.h"
#include "start/start4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "context/error4.h"
#include "context/mem4.h"
#include "file/file4.h"
#include "support/support.h"

namespace {

using tessaly::Code4;
using testing_support::clearHook;
using testing_support::hookLines;
using testing_support::ScratchDir;

TEST(Code4Init, MismatchesAreReportedWithoutAContext) {
  // Each case has a single fault: the version case passes size 0, which skips the size check, and
  // the size case passes the right version.
  struct Case {
    int version;
    std::size_t size;
    int code;
    long extended;
    std::string desc1, desc2;
  } cases[] = {
      {6499, 0, tessaly::e4version, 90111, "Library: 6500", "Headers: 6499"},
      {6500, sizeof(Code4) + 8, tessaly::e4struct, 80059, "Library struct size: " + std::to_string(sizeof(Code4)),
       "Header struct size: " + std::to_string(sizeof(Code4) + 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Code4 context{};
    context.currentError = 77;  // whatever the caller's record holds stays
    clearHook();
    EXPECT_EQ(tessaly::code4init(&context, nullptr, c.version, c.size, 1), c.code);
    const auto lines = hookLines();
    // The context was never initialised, so the report can only arrive through the process's hook.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].code, c.code);
    EXPECT_EQ(lines[0].extended, c.extended);
    EXPECT_EQ(lines[0].desc1, c.desc1);
    EXPECT_EQ(lines[0].desc2, c.desc2);
    EXPECT_EQ(lines[0].desc3, "");
    EXPECT_EQ(context.currentError, 77);
    EXPECT_EQ(context.initDone, 0);
    EXPECT_EQ(tessaly::code4initUndo(&context), 0);  // nothing to tear down
  }
}

TEST(Code4Init, NullContextAndSizeZero) {
  clearHook();
  // A null context is reported under the same extended code as a version or size mismatch.
  EXPECT_EQ(tessaly::code4init(nullptr, nullptr, 6500, 0, 1), tessaly::e4parmNull);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].extended, 90111);
  EXPECT_EQ(tessaly::code4initUndo(nullptr), tessaly::e4parmNull);
  EXPECT_EQ(hookLines().size(), 1u);  // teardown of null is not reported

  // A size of 0 skips the check; init clears whatever the record held.
  Code4 context;
  // The fill makes every byte non-zero, so the zeros checked below can only come from init. The
  // cast to void pointer tells the compiler that overwriting the object's bytes is intended.
  std::memset(static_cast<void*>(&context), 0x5A, sizeof context);
  ASSERT_EQ(tessaly::code4init(&context, nullptr, 6500, 0, 1), 0);
  EXPECT_EQ(context.currentError, 0);
  EXPECT_EQ(context.openShareMode, 0);
  EXPECT_EQ(context.lockTries, -1);
  EXPECT_EQ(context.trans.dataList.nLink, 0u);
  EXPECT_EQ(tessaly::code4initUndo(&context), 0);
}

TEST(Code4Init, TeardownResetsTheErrorAndRunsOnce) {
  Code4 context{};
  ASSERT_EQ(tessaly::code4init(&context, nullptr, 6500, sizeof(Code4), 1), 0);
  // Teardown must work and return 0 although a negative code is stored, where other operations
  // would stop at once.
  tessaly::error4set(&context, tessaly::e4lock);
  clearHook();
  EXPECT_EQ(tessaly::code4initUndo(&context), 0);
  EXPECT_EQ(context.initDone, 0);
  // The second call finds initDone at 0 and has nothing left to do, which still counts as success.
  EXPECT_EQ(tessaly::code4initUndo(&context), 0);
  EXPECT_TRUE(hookLines().empty());
  // A torn-down context may be initialised again.
  ASSERT_EQ(tessaly::code4init(&context, nullptr, 6500, 0, 1), 0);
  EXPECT_EQ(tessaly::code4initUndo(&context), 0);
}

TEST(Code4Init, MemorySystemLivesWhileAnyContextDoes) {
  Code4 a{}, b{};
  // This holds only if every earlier test in the process has undone its contexts and stopped the
  // memory system; without it the last check of this test would prove nothing.
  ASSERT_FALSE(tessaly::mem4systemRunning());
  ASSERT_EQ(tessaly::code4init(&a, nullptr, 6500, 0, 1), 0);
  ASSERT_EQ(tessaly::code4init(&b, nullptr, 6500, 0, 1), 0);
  EXPECT_EQ(tessaly::code4contextCount(), 2);
  tessaly::code4initUndo(&a);
  EXPECT_TRUE(tessaly::mem4systemRunning());
  // The context that started the memory system is gone by now, so a pool made and used through the
  // other one shows that the system is still usable and not merely marked as running.
  tessaly::Mem4* pool = tessaly::mem4createDefault(&b, 2, 24, 2, 1);
  ASSERT_NE(pool, nullptr);
  EXPECT_NE(tessaly::mem4allocDefault(pool, &b, 1), nullptr);
  // The pool goes first, because the next teardown is the last one and stops the memory system.
  tessaly::mem4drop(pool);
  tessaly::code4initUndo(&b);
  EXPECT_FALSE(tessaly::mem4systemRunning());
}

TEST(Code4Init, MemorySystemStartedElsewhereOutlivesTheContexts) {
  // Started directly and not by a context, so the teardown of the last context must leave it
  // running.
  tessaly::mem4systemInit();
  Code4 context{};
  ASSERT_EQ(tessaly::code4init(&context, nullptr, 6500, 0, 1), 0);
  tessaly::code4initUndo(&context);
  EXPECT_TRUE(tessaly::mem4systemRunning());
  tessaly::Mem4* pool = tessaly::mem4createDefault(nullptr, 1, 40, 1, 1);
  ASSERT_NE(pool, nullptr);
  EXPECT_NE(tessaly::mem4alloc(pool), nullptr);
  tessaly::mem4drop(pool);
  // Nothing else stops a system started this way, and a test that expects it to be stopped at the
  // start would fail later in the same process.
  tessaly::mem4reset();
  EXPECT_FALSE(tessaly::mem4systemRunning());
}

TEST(Code4Init, Extensions) {
  Code4 context{};
  ASSERT_EQ(tessaly::code4init(&context, nullptr, 6500, 0, 1), 0);
  EXPECT_STREQ(tessaly::code4indexExtension(&context), "CDX");
  EXPECT_STREQ(tessaly::code4memoExtension(&context), "FPT");
  EXPECT_EQ(tessaly::code4indexFormat(&context), 200);
  clearHook();
  // Without a context the function still returns a value, a different one from that of a live
  // context, and reports the null.
  EXPECT_EQ(tessaly::code4indexFormat(nullptr), 204);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4parmNull);
  EXPECT_EQ(context.currentError, 0);  // a null-context report touches no context
  tessaly::code4initUndo(&context);
}

// The error state: a report stores the code; while it is negative every
// operation returns -1 at once and reports nothing; error4set(0) clears it.
TEST(ErrorState, ReportThenSilenceThenClear) {
  ScratchDir dir;
  testing_support::writeFile(dir.file("there"), "abc");
  Code4 context{};
  ASSERT_EQ(tessaly::code4init(&context, nullptr, 6500, 0, 1), 0);
  tessaly::File4 f{};
  clearHook();

  const std::string missing = dir.file("missing");
  EXPECT_EQ(tessaly::file4open(&f, &context, missing.c_str(), 0), tessaly::e4fileFind);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].desc1, missing);
  EXPECT_EQ(context.currentError, tessaly::e4fileFind);
  EXPECT_EQ(context.currentErrorExt, 90071);

  const std::string there = dir.file("there");
  // This file exists and would open, so the -1 comes from the stored error alone. The missing file
  // below also gives -1 and not e4fileFind, as the name is no longer looked at.
  EXPECT_EQ(tessaly::file4open(&f, &context, there.c_str(), 0), -1);
  EXPECT_EQ(tessaly::file4open(&f, &context, missing.c_str(), 0), -1);
  EXPECT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(context.currentError, tessaly::e4fileFind);

  // error4set returns the code it replaces, so clearing the state also tells what it was.
  EXPECT_EQ(tessaly::error4set(&context, 0), tessaly::e4fileFind);
  EXPECT_EQ(tessaly::file4open(&f, &context, there.c_str(), 0), 0);
  EXPECT_EQ(tessaly::file4len(&f), 3u);
  EXPECT_EQ(tessaly::file4close(&f), 0);
  EXPECT_EQ(hookLines().size(), 1u);

  // A report with no context changes no context and returns its code.
  EXPECT_EQ(tessaly::error4raise(nullptr, tessaly::e4parmNull, 12345), tessaly::e4parmNull);
  EXPECT_EQ(context.currentError, 0);
  ASSERT_EQ(hookLines().size(), 2u);
  EXPECT_EQ(hookLines()[1].extended, 12345);
  EXPECT_EQ(tessaly::code4initUndo(&context), 0);
}

// A context's own hook takes its reports; reports without a context and
// those of contexts without a hook go to the process's hook.
TEST(ErrorHook, ContextHookThenProcessHook) {
  // The hook is a plain function pointer, so its lambda cannot capture anything; a static vector
  // can be reached without a capture.
  static std::vector<std::pair<Code4*, int>> own;
  // The static outlives the test body, so entries from an earlier run in the same process are
  // removed.
  own.clear();
  Code4 mine{}, other{};
  ASSERT_EQ(tessaly::code4init(&mine, nullptr, tessaly::versionId, 0, 1), 0);
  ASSERT_EQ(tessaly::code4init(&other, nullptr, tessaly::versionId, 0, 1), 0);
  tessaly::code4errorHook(&mine, [](Code4* c4, int code, long, const char*, const char*, const char*) {
    own.emplace_back(c4, code);
  });
  clearHook();
  EXPECT_EQ(tessaly::error4raise(&mine, tessaly::e4read, 1), tessaly::e4read);
  EXPECT_EQ(tessaly::error4raise(&other, tessaly::e4write, 2), tessaly::e4write);
  EXPECT_EQ(tessaly::error4raise(nullptr, tessaly::e4parmNull, 3), tessaly::e4parmNull);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0], std::make_pair(&mine, tessaly::e4read));
  ASSERT_EQ(hookLines().size(), 2u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4write);
  EXPECT_EQ(hookLines()[1].code, tessaly::e4parmNull);
  EXPECT_EQ(mine.currentError, tessaly::e4read);  // the code is stored whichever hook hears it

  // Without a process hook, reports are only stored and returned.
  const tessaly::Error4hook recording = tessaly::error4hookSet(nullptr);
  EXPECT_NE(recording, nullptr);
  // The context still holds e4write from the earlier report. Clearing it makes sure that the code
  // found at the end was stored by the raise without a hook.
  tessaly::error4set(&other, 0);
  EXPECT_EQ(tessaly::error4raise(&other, tessaly::e4write, 4), tessaly::e4write);
  // The null returned here confirms that no process hook was set during the raise.
  EXPECT_EQ(tessaly::error4hookSet(recording), nullptr);
  EXPECT_EQ(hookLines().size(), 2u);
  EXPECT_EQ(other.currentError, tessaly::e4write);
  tessaly::code4initUndo(&mine);
  tessaly::code4initUndo(&other);
}

}  // namespace
