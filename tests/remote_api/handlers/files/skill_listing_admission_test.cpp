// Phone skill listings against the desktop's: the phone's listings are let in
// two at a time on permits of their own, so that while two of them hash slow
// skills the desktop's listings still answer at once, and every further phone
// listing waits a bounded time for its turn, then is refused. A listing is
// held on a slow skill by a registry whose hash of that skill waits for the
// test; the remote calls run on a runtime of their own with a manual clock, so
// the bound of their wait passes when the test moves it.
#include "app/program.hpp"
#include "commands/project/skills/cases/project_skill_dir/locks.hpp"
#include "db_utils/session_repository.hpp"
#include "db_utils/settings_repository.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/runtime.hpp"
#include "remote_api/desktop_command_handler/desktop_command_handler.hpp"
#include "remote_api/handlers/namespace_dispatchers.hpp"
#include "remote_api/handlers/program_dispatchers.hpp"
#include "services/skill_registry/registry.hpp"
#include "support/async_runtime.hpp"
#include "support/db_test.hpp"
#include "support/fake_shell.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace tovalo::remote_api::handlers::files {
namespace {

namespace fs = std::filesystem;
namespace skill_dir = commands::project::skills::cases::project_skill_dir;
using json = nlohmann::json;
using namespace std::chrono_literals;
using services::skill_registry::ManifestEntry;
using tovalo::testing::eventually;

// Each project has one verified skill, named after the project's folder; the
// hash of the skill "slow" waits until the test opens the gate.
class GatedRegistry : public services::skill_registry::SkillRegistry {
public:
    std::vector<ManifestEntry> list_verified_project_skills(const fs::path&, const fs::path& project) const override {
        const std::string name = project.filename().native();
        ManifestEntry entry;
        entry.name = name;
        entry.sha256 = "hash-" + name;
        entry.source_path = (project / "skills" / name).native();
        entry.classification = "advisory";
        return {entry};
    }
    std::optional<std::string> hash_skill_directory(const fs::path& dir) const override {
        const std::string name = dir.filename().native();
        if (name == "slow") {
            std::unique_lock lock(mutex_);
            ++held_;
            opened_.wait(lock, [this] { return open_; });
            --held_;
        }
        return "hash-" + name;
    }
    int held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    mutable int held_ = 0;
    bool open_ = false;
};

class PhoneSkillListingAdmission : public tovalo::testing::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (HasFatalFailure()) return;
        const fs::path root = fs::canonical(dir_.path());
        home_.emplace("HOME", (root / "home").c_str());
        phone_project_ = root / "home" / "work" / "slow";
        desk_project_ = root / "home" / "work" / "quick";
        for (const auto& project : {phone_project_, desk_project_}) {
            fs::create_directories(project / "skills" / project.filename());
            std::ofstream(project / "skills" / project.filename() / "SKILL.md") << "---\nname: x\n---\n";
        }
        shell_ = tovalo::testing::FakeShell::create(root / "app");
        shell_->add_window("main");
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(app::build_dispatcher());
        shell_->install_handlers(std::move(handlers));
        ASSERT_TRUE(shell_->manage(pool_));
        ASSERT_TRUE(shell_->manage(std::make_shared<db_utils::SessionRepository>(pool_)));
        ASSERT_TRUE(shell_->manage(std::make_shared<db_utils::SettingsRepository>(pool_)));
        ASSERT_TRUE(shell_->manage(std::make_shared<NamespaceDispatchers>(program_namespace_dispatchers())));
        ASSERT_TRUE(shell_->manage<services::skill_registry::SkillRegistry>(registry_));
        int made = 0;
        for (const auto& project : {phone_project_, desk_project_})
            exec("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, created_at, "
                 "updated_at) VALUES ($1, 'n', $2, $2, 'h', 500, 1000)",
                 {"s-" + std::to_string(++made), project.string()});
    }
    void TearDown() override {
        // Whatever a test left waiting on the gate ends before the registry goes.
        registry_->open();
        for (auto& call : phone_calls_) EXPECT_TRUE(call.wait()) << "a phone listing never ended";
        phone_calls_.clear();
    }

    // A phone's "files.listProjectSkills" of the phone project, started on the
    // manual runtime; its index in phone_calls_.
    std::size_t start_phone_listing() {
        RpcRequest request{"files.listProjectSkills", "c-" + std::to_string(phone_calls_.size()), std::nullopt,
                           json{{"projectDirectory", phone_project_.string()}}};
        phone_calls_.push_back(tovalo::testing::start(
            *runtime_, desktop_command_handler::dispatch_remote_command(std::move(request), shell_, user_)));
        return phone_calls_.size() - 1;
    }
    // The slugs a finished phone listing answered, or its error message.
    json phone_answer(std::size_t call) {
        auto response = phone_calls_.at(call).take();
        if (response.error) return json{{"error", response.error->message}};
        std::vector<std::string> slugs;
        for (const auto& skill : response.result->at("skills")) slugs.push_back(skill.at("slug"));
        return json{{"skills", slugs}};
    }
    // A desktop listing through the program's IPC dispatcher, answered within
    // five seconds or not at all.
    json desktop_listing(const std::string& command) {
        auto answer = shell_->call("main", command,
                                   platform::shell::IpcJsonBody{json{{"projectDirectory", desk_project_.string()}}.dump()},
                                   {}, 5000ms);
        if (!answer) return json("unanswered");
        if (!answer->ok) return json{{"error", answer->json}};
        std::vector<std::string> slugs;
        for (const auto& skill : json::parse(answer->json).at("skills")) slugs.push_back(skill.at("slug"));
        return json{{"skills", slugs}};
    }

    std::optional<tovalo::testing::ScopedEnv> home_;
    fs::path phone_project_;
    fs::path desk_project_;
    std::shared_ptr<tovalo::testing::FakeShell> shell_;
    std::shared_ptr<GatedRegistry> registry_ = std::make_shared<GatedRegistry>();
    std::shared_ptr<platform::async::ManualClock> clock_ = std::make_shared<platform::async::ManualClock>();
    std::unique_ptr<platform::async::Runtime> runtime_ = tovalo::testing::make_runtime(clock_, 4);
    std::vector<tovalo::testing::Started<RpcResponse>> phone_calls_;
    UserContext user_{"user-1", "device-1", {"rpc"}};
};

const json kRefused = {{"error", "cached project skill listing admission failed: waited 30 seconds for other skill "
                                 "reads to finish"}};

TEST_F(PhoneSkillListingAdmission, TwoSlowPhoneListingsLeaveTheDesktopsListingsFreeAndTheRestWaitABoundedTime) {
    const std::size_t first = start_phone_listing();
    const std::size_t second = start_phone_listing();
    ASSERT_TRUE(eventually([&] { return registry_->held() == 2; })) << "the phone listings never reached the slow skill";

    // Both remote permits are taken; the desktop's own are not.
    for (const std::string command : {"list_cached_project_skills_command", "list_project_skills_command"})
        EXPECT_EQ(desktop_listing(command), (json{{"skills", json::array({"quick"})}})) << command;

    // A third phone listing waits for a permit, and is refused once its wait
    // is over, having hashed nothing.
    const std::size_t third = start_phone_listing();
    tovalo::testing::advance_when_asleep(*runtime_, *clock_, 1, skill_dir::kRemoteSkillAdmissionWait - 1ms);
    EXPECT_TRUE(tovalo::testing::still_asleep_within(*runtime_, 1ms)) << "refused before its wait was over";
    clock_->advance(1ms);
    ASSERT_TRUE(phone_calls_[third].wait());
    EXPECT_EQ(phone_answer(third), kRefused);

    // Many at once: each waits its bound and no longer, none queues behind
    // the others' waits.
    std::vector<std::size_t> crowd;
    for (int i = 0; i < 70; ++i) crowd.push_back(start_phone_listing());
    tovalo::testing::advance_when_asleep(*runtime_, *clock_, crowd.size(), skill_dir::kRemoteSkillAdmissionWait);
    for (const auto call : crowd) {
        ASSERT_TRUE(phone_calls_[call].wait()) << "phone listing " << call << " has no answer past its bound";
        EXPECT_EQ(phone_answer(call), kRefused) << call;
    }
    EXPECT_EQ(registry_->held(), 2);

    // One that waits while the slow ones end gets its turn and its answer.
    const std::size_t patient = start_phone_listing();
    ASSERT_TRUE(eventually([&] { return runtime_->manual_sleepers() >= 1; }));
    registry_->open();
    for (const auto call : {first, second, patient}) {
        ASSERT_TRUE(phone_calls_[call].wait()) << call;
        EXPECT_EQ(phone_answer(call), (json{{"skills", json::array({"slow"})}})) << call;
    }
}

} // namespace
} // namespace tovalo::remote_api::handlers::files
