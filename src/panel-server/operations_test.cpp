/*
 * Checks the operations table through its listing and cancel answers, comparing status, JSON text
 * and the shared flag. Entries are put straight into the process-wide table, so the tests choose
 * their own ids. Because that table outlives each test, the fixture empties it before and after.
 */
#include "panel-server/operations.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace panel_server {
namespace {

class Operations : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Leaves next_id as it is, so no test may rely on which id register_operation would give next.
  static void clear() {
    std::lock_guard lock(ops_state().mutex);
    ops_state().state.ops.clear();
  }
  // The byte count follows from the id, so id 2 gives file /f2 and 20 of 100 bytes done.
  static std::shared_ptr<std::atomic<bool>> add(std::uint64_t id, std::string kind) {
    OpEntry e;
    e.progress =
        ApiOperation{id, std::move(kind), "/f" + std::to_string(id), id * 10, 100, 1, 3, 7};
    auto flag = e.cancel;
    std::lock_guard lock(ops_state().mutex);
    ops_state().state.ops.emplace(id, std::move(e));
    return flag;
  }
};

TEST_F(Operations, EmptyRegistryListsAnEmptyArray) {
  const Response r = get_operations();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, "[]");
}

TEST_F(Operations, ListedByIdInRecordForm) {
  add(5, "copy");
  add(2, "move");
  add(9, "delete");
  const Response r = get_operations();
  ASSERT_EQ(r.status, 200u);
  const auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], 2);
  EXPECT_EQ(list[1]["id"], 5);
  EXPECT_EQ(list[2]["id"], 9);
  // Cuts the raw body after the first closing brace, because the parsed form would not show the
  // order in which the keys were written.
  EXPECT_EQ(r.body.substr(0, r.body.find('}') + 1),
            R"([{"id":2,"kind":"move","current_file":"/f2","done_bytes":20,"total_bytes":100,)"
            R"("done_files":1,"total_files":3,"speed_bps":7})");
}

// Key 10 holds id 30 and key 50 holds id 1, so listing in map order would give 30 first. The inner
// block releases the mutex before get_operations locks it again; it is not recursive.
TEST_F(Operations, OrderFollowsTheEntryIdNotItsKey) {
  {
    OpEntry e;
    std::lock_guard lock(ops_state().mutex);
    e.progress.id = 30;
    ops_state().state.ops.emplace(10, e);
    e.progress.id = 1;
    ops_state().state.ops.emplace(50, e);
  }
  const auto list = nlohmann::json::parse(get_operations().body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_EQ(list[1]["id"], 30);
}

TEST_F(Operations, CancelFlagsTheEntryAndKeepsIt) {
  auto flag = add(4, "copy");
  // The second round shows that cancelling again still answers ok.
  for (int i = 0; i < 2; ++i) {
    const Response r = cancel_operation(4);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_TRUE(flag->load());
  }
  EXPECT_EQ(nlohmann::json::parse(get_operations().body).size(), 1u);
}

TEST_F(Operations, CancelOfAnUnknownIdIs404) {
  add(4, "copy");
  const Response r = cancel_operation(7);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":"no operation 7"})");
  // The largest id must print as unsigned, not as -1.
  const Response big = cancel_operation(UINT64_MAX);
  EXPECT_EQ(big.body, R"({"error":"no operation 18446744073709551615"})");
}

// Two threads cancel while two list. Cancelling removes nothing, so each listing must hold all 50
// entries.
TEST_F(Operations, ConcurrentListingAndCancelling) {
  for (std::uint64_t i = 0; i < 50; ++i) add(i, "copy");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (std::uint64_t i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          EXPECT_EQ(cancel_operation(i).status, 200u);
        } else {
          EXPECT_EQ(nlohmann::json::parse(get_operations().body).size(), 50u);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace panel_server
