// What a submission and one drain step cost the application's database, with
// the program's connection settings or with "PRAGMA synchronous" changed:
//
//   tovalo_bench_outbox_durability <folder> [runs] [program|normal|full]
//
// Built by the optimised build on request
// (cmake --build build/release --target tovalo_bench_outbox_durability).
// The folder should lie on the disk the users' data lives on: a memory file
// system syncs for free. Each run writes what the program writes, through the
// same repositories and statements:
//   submit:     one BEGIN IMMEDIATE transaction with the operation identity
//               and the session's outbox document;
//   drain step: the claim (the document rewritten as "sending"), the ledger's
//               "sending" row, its "sent" row and the removal of the document.
// Prints the median and the 90th percentile of each, in milliseconds.
#include "chat/contracts/runs.hpp"
#include "chat/operation_ledger/repository.hpp"
#include "db_utils/migration_system/schema.hpp"
#include "db_utils/migration_utils/transaction.hpp"
#include "db_utils/settings_repository.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sql = tovalo::platform::sql;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSession = "bench-session";

[[noreturn]] void fail(std::string_view what) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

template <class T>
T must(tovalo::Result<T> result, std::string_view what) {
    if (!result) fail(fmt::format("{}: {}", what, result.error().to_string()));
    return std::move(*result);
}

void must(tovalo::Result<void> result, std::string_view what) {
    if (!result) fail(fmt::format("{}: {}", what, result.error().to_string()));
}

// One queued entry about as large as a typical message with its settings.
std::string entries_json(std::string_view operation_id, std::string_view status) {
    return fmt::format(
        R"([{{"id":"q-{0}","operationId":"{0}","status":"{1}","autoDrain":true,"createdAt":1700000000000,)"
        R"("message":"{2}","selection":{{"agent":"codex","model":"gpt-5","reasoningEffort":"medium",)"
        R"("accessMode":"full-auto"}},"attachments":[],"payloadFingerprint":"{3}"}}])",
        operation_id, status, std::string(600, 'm'), std::string(64, 'f'));
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double median;
    double p90;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 9 / 10)]};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: tovalo_bench_outbox_durability <folder> [runs] [program|normal|full]");
    const fs::path folder = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const std::string mode = argc > 3 ? argv[3] : "program";
    if (mode != "program" && mode != "normal" && mode != "full") fail("the mode is program, normal or full");

    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path path = folder / "bench-appdata.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
    must(sql::create_database_file(path), "create the database");
    auto options = sql::app_pool_options();
    if (mode != "program") {
        const std::string pragma = mode == "normal" ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL";
        options.after_connect = [pragma](sql::Connection& conn) -> tovalo::Result<void> {
            TRY(sql::apply_app_connection_settings(conn));
            return conn.execute_batch(pragma);
        };
    }
    auto pool = must(sql::Pool::connect(path, options), "connect");
    must(tovalo::db_utils::migration_utils::execute_script_in_transaction(
             *pool, tovalo::db_utils::migration_system::kConsolidatedSchema),
         "apply the schema");
    must(pool->execute("INSERT INTO sessions (id, name, project_directory, project_root_directory, project_hash, "
                       "created_at, updated_at) VALUES ($1, 'bench', '/tmp', '/tmp', 'h', 0, 0)",
                       {std::string(kSession)}),
         "add the session");
    const auto synchronous = must(pool->query_one("PRAGMA synchronous"), "read the synchronous mode");
    tovalo::db_utils::SettingsRepository repo(pool);
    namespace ledger = tovalo::chat::operation_ledger::repository;

    std::vector<double> submits, drains;
    for (int i = 0; i < runs; ++i) {
        const std::string op = fmt::format("op-{:06}", i);
        const auto start = Clock::now();
        {
            auto tx = must(pool->begin(sql::TransactionMode::Immediate), "begin the submission");
            const bool saved = must(tovalo::db_utils::SettingsRepository::save_workspace_chat_outbox_with_operation_identity(
                                        tx.connection(), kSession, kSession, op, "fingerprint-" + op,
                                        entries_json(op, "queued"), 1700000000000 + i, std::nullopt),
                                    "submit");
            if (!saved) fail("the submission found another fingerprint");
            must(tx.commit(), "commit the submission");
        }
        const auto submitted = Clock::now();

        // The claim: read, then rewrite the document, as the outbox's persistence does.
        (void)must(repo.load_workspace_chat_outbox(kSession), "read the outbox");
        must(pool->execute("INSERT INTO workspace_chat_outbox (session_id, entries_json, updated_at) VALUES ($1, $2, $3) "
                           "ON CONFLICT (session_id) DO UPDATE SET entries_json = excluded.entries_json, "
                           "updated_at = excluded.updated_at",
                           {std::string(kSession), entries_json(op, "sending"), 1700000000001 + i}),
             "claim");
        tovalo::chat::contracts::ChatOperationLedgerEntry entry;
        entry.status = "sending";
        entry.updated_at = 1700000000002 + i;
        if (auto r = ledger::persist_operation_ledger_entry(repo, kSession, op, entry); !r) fail(r.error());
        entry.status = "sent";
        entry.updated_at = 1700000000003 + i;
        if (auto r = ledger::persist_operation_ledger_entry(repo, kSession, op, entry); !r) fail(r.error());
        must(pool->execute("DELETE FROM workspace_chat_outbox WHERE session_id = $1", {std::string(kSession)}),
             "remove the entry");
        const auto drained = Clock::now();
        submits.push_back(millis(submitted - start));
        drains.push_back(millis(drained - submitted));
    }

    const auto s = figures(submits);
    const auto d = figures(drains);
    std::printf("synchronous=%lld (%s), %d runs in %s\n", static_cast<long long>(*synchronous.at(0).integer()),
                mode.c_str(), runs, folder.c_str());
    std::printf("submit:     median %.3f ms, p90 %.3f ms\n", s.median, s.p90);
    std::printf("drain step: median %.3f ms, p90 %.3f ms\n", d.median, d.p90);
    pool->close();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
    return 0;
}
