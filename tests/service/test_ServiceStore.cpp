// The two stores behind the service's state, held to one set of rules: the files of a data
// folder and a real redis-server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ServiceRig.h"
#include "TestFolder.h"
#include "service/uServiceStore.h"

namespace {

class ServiceStore : public ::testing::TestWithParam<std::string> {
protected:
    TTestFolder Folder{"service-store"};
    std::unique_ptr<TRedisServer> Redis;

    void SetUp() override {
        if (GetParam() == "redis") Redis = std::make_unique<TRedisServer>(Folder.File("redis"));
    }
    // A new connection to the same store, as another process would have.
    std::unique_ptr<TServiceStore> Open() {
        if (GetParam() == "redis") return MakeRedisStore("127.0.0.1", Redis->Port(), "", "test:");
        return MakeEmbeddedStore(Folder.File("Store"));
    }
};

} // namespace

TEST_P(ServiceStore, EntriesAndCountersAreSharedByEveryConnection) {
    auto A = Open();
    auto B = Open();
    const std::string Odd("line one\nline two\r\n\0\xff end", 24);
    A->Put("pending:me@home.test bob@far.test", Odd, 3600);
    EXPECT_EQ(B->Get("pending:me@home.test bob@far.test"), Odd);
    EXPECT_EQ(B->Get("pending:nobody"), std::nullopt);
    A->Put("pending:me@home.test bob@far.test", "2", 3600); // shorter than before
    EXPECT_EQ(B->Get("pending:me@home.test bob@far.test"), "2");
    B->Erase("pending:me@home.test bob@far.test");
    EXPECT_EQ(A->Get("pending:me@home.test bob@far.test"), std::nullopt);

    EXPECT_TRUE(A->PutNew("used:x", "1", 3600));
    EXPECT_FALSE(B->PutNew("used:x", "2", 3600));
    EXPECT_EQ(A->Get("used:x"), "1");
    A->Erase("used:x");
    EXPECT_TRUE(B->PutNew("used:x", "3", 0));

    EXPECT_EQ(A->Add("auth:192.0.2.1:20000", 1, 3600), 1);
    EXPECT_EQ(B->Add("auth:192.0.2.1:20000", 4, 3600), 5);
    EXPECT_EQ(A->Add("auth:192.0.2.1:20000", -2, 3600), 3);
    EXPECT_EQ(B->Add("auth:192.0.2.2:20000", 1, 3600), 1);
    EXPECT_NO_THROW(A->Check());
}

TEST_P(ServiceStore, EntriesExpire) {
    auto S = Open();
    S->Put("short", "v", 1);
    EXPECT_TRUE(S->PutNew("once", "v", 1));
    EXPECT_EQ(S->Add("count", 5, 1), 5);
    S->Put("long", "v", 3600);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(S->Get("short"), std::nullopt);
    EXPECT_TRUE(S->PutNew("once", "again", 3600));
    Open()->Sweep();                        // another process clears the expired counter away
    EXPECT_EQ(S->Add("count", 1, 3600), 1); // a new counter, with a new lifetime
    EXPECT_EQ(Open()->Get("count"), "1");   // which every process sees
    EXPECT_EQ(S->Get("long"), "v");
    S->Sweep();
    EXPECT_EQ(S->Get("long"), "v");
    EXPECT_EQ(S->Get("once"), "again");
}

// Processes racing for one key: exactly one wins it, and no count is lost.
TEST_P(ServiceStore, ConcurrentProcessesAgree) {
    constexpr int Children = 6, Adds = 200;
    std::vector<pid_t> Pids;
    for (int C = 0; C < Children; ++C) {
        const pid_t Pid = fork();
        if (Pid == 0) {
            auto S = Open();
            int Won = S->PutNew("race", std::to_string(C), 3600) ? 1 : 0;
            for (int I = 0; I < Adds; ++I)
                S->Add("sum", 1, 3600);
            _exit(Won);
        }
        Pids.push_back(Pid);
    }
    int Winners = 0;
    for (pid_t Pid : Pids) {
        int Status = 0;
        waitpid(Pid, &Status, 0);
        ASSERT_TRUE(WIFEXITED(Status));
        Winners += WEXITSTATUS(Status);
    }
    EXPECT_EQ(Winners, 1);
    EXPECT_EQ(Open()->Get("sum"), std::to_string(Children * Adds));
}

INSTANTIATE_TEST_SUITE_P(Stores, ServiceStore, ::testing::Values("files", "redis"),
                         [](const auto& Info) { return Info.param; });

// Keys hold addresses from requests: none becomes a path.
TEST(ServiceStoreFiles, KeysNeverBecomePaths) {
    TTestFolder Folder("service-store");
    auto S = MakeEmbeddedStore(Folder.File("Store"));
    for (const std::string& Key :
         std::vector<std::string>{"../../escape", "/etc/passwd", "a/b/c", std::string("\0x", 2)})
        S->Put(Key, "v", 60);
    int Entries = 0;
    for (const auto& E : std::filesystem::recursive_directory_iterator(Folder.Path)) {
        if (E.path() == Folder.File("Store")) continue;
        ++Entries;
        EXPECT_EQ(E.path().parent_path().string(), Folder.File("Store"));
        EXPECT_TRUE(std::regex_match(E.path().filename().string(), std::regex("[0-9a-f]{40}")))
            << E.path();
    }
    EXPECT_EQ(Entries, 4);
}
