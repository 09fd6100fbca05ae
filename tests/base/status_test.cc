// SPDX-License-Identifier: Apache-2.0
#include "base/status.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tarvok {
namespace {

TEST(Status, EachMakerGivesItsCodeAndKeepsTheMessage) {
  const struct {
    Status s;
    StatusCode code;
  } cases[] = {
      {Status::invalidArgument("m"), StatusCode::kInvalidArgument},
      {Status::tooLarge("m"), StatusCode::kTooLarge},
      {Status::timedOut("m"), StatusCode::kTimedOut},
      {Status::reset("m"), StatusCode::kReset},
      {Status::refused("m"), StatusCode::kRefused},
      {Status::unreachable("m"), StatusCode::kUnreachable},
      {Status::internal("m"), StatusCode::kInternal},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.s.ok());
    EXPECT_EQ(c.s.code(), c.code);
    EXPECT_EQ(c.s.message(), "m");
  }
  const Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.code(), StatusCode::kOk);
  EXPECT_EQ(ok.message(), "");
}

TEST(StatusOr, HoldsAValueOrAFailure) {
  StatusOr<std::string> value = std::string("text");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "text");
  EXPECT_TRUE(value.status().ok());
  EXPECT_EQ(value.message(), "");

  const StatusOr<std::string> failed = Status::refused("no (403)");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.status().code(), StatusCode::kRefused);
  EXPECT_EQ(failed.message(), "no (403)");

  // A value that cannot be copied moves through.
  StatusOr<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
}

// An ok Status where a value was due must not read as success with no value.
TEST(StatusOr, AnOkStatusWithoutAValueIsAnInternalFailure) {
  const StatusOr<int> none = Status();
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.status().code(), StatusCode::kInternal);
  EXPECT_FALSE(none.message().empty());
}

// Reading the value of a failure is a fault of the program: every way of
// reading it ends the process with the failure's message, in every build,
// instead of reading a value that is not there.
TEST(StatusOrDeathTest, ReadingTheValueOfAFailureEndsTheProcess) {
  StatusOr<std::string> failed = Status::refused("no (403)");
  const char* said = "the value of a failure was read: no \\(403\\)";
  EXPECT_DEATH((void)failed.value(), said);
  EXPECT_DEATH((void)std::move(failed).value(), said);
  EXPECT_DEATH((void)*failed, said);
  EXPECT_DEATH((void)failed->size(), said);
  // The internal failure an ok Status stands for ends it too.
  const StatusOr<int> none = Status();
  EXPECT_DEATH((void)none.value(), "the value of a failure was read: internal error");
}

}  // namespace
}  // namespace tarvok
