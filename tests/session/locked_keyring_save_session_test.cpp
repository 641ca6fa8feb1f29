// Saving the first token while the keyring is locked: no key exists yet, and
// making one would need the keyring unlocked. The save fails with the
// always-printed line at once instead of waiting at an unlock prompt.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/agent.h"
#include "support/paths.h"

namespace vanto_ai::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) return false;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) g_error_free(error);
    gint locked = 0;
    if (collection != nullptr) {
        GList* objects = g_list_append(nullptr, collection);
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
        if (error) g_error_free(error);
        g_list_free(objects);
        g_object_unref(collection);
    }
    g_object_unref(service);
    return locked == 1;
}

TEST(LockedKeyringSaveSession, FirstSaveFailsWithoutAPrompt) {
    const fs::path folder = testing::test_output_dir() / "locked-keyring-save";
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_TRUE(lock_default_collection());

    ::testing::internal::CaptureStderr();
    auto done = std::make_shared<std::promise<void>>();
    auto saved = done->get_future();
    // Left behind if it waits at a prompt, so the test can report it.
    std::thread([done, folder] {
        save_device_token(folder, std::string("first-token"));
        done->set_value();
    }).detach();
    const bool returned = saved.wait_for(20s) == std::future_status::ready;
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(returned) << "saving is waiting for the keyring";
    EXPECT_EQ(err, "[vanto-ai] this computer's sign-in couldn't be saved: "
                   "the keyring that keeps this computer's sign-in key is locked\n");
    EXPECT_FALSE(fs::exists(folder / "device-token"));
    EXPECT_NE(std::system("xdotool search --onlyvisible --name 'nlock' >/dev/null 2>&1"), 0) << "a prompt is shown";
}

}  // namespace
}  // namespace vanto_ai::agent
