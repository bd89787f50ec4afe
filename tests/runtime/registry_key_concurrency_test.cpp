/*
 * Four threads read a value and the sub keys through one shared const RegistryKey while a writer
 * keeps changing both, and each read must give a complete old or new state and leave no handle
 * open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "runtime/registry_key.h"

namespace {

// Threads read through one shared reader while the hive changes under them.
TEST(RegistryKeyConcurrency, SharedReaderWhileTheHiveChanges)
{
    qvsim::reset();
    constexpr const char* kPath = "SOFTWARE\\Quorvane\\Providers";
    // Created before "Moving" ever is, so it stays first in the enumeration whether one or two sub
    // keys exist.
    qvsim::createRegistryKey(std::string(kPath) + "\\Stable");
    qvsim::setRegistryString(kPath, "Name", "one");
    const nc::RegistryKey key(kPath);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            qvsim::setRegistryString(kPath, "Name", i % 2 ? "one" : "two");
            if (i % 2)
                qvsim::createRegistryKey(std::string(kPath) + "\\Moving");
            else
                qvsim::deleteRegistryKey(std::string(kPath) + "\\Moving");
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                const std::string name = key.getString("Name");
                EXPECT_TRUE(name == "one" || name == "two") << name;
                const std::vector<std::string> subKeys = key.getSubKeys();
                // Ends only this reader's lambda, before front() would touch an empty vector.
                ASSERT_FALSE(subKeys.empty());
                EXPECT_EQ(subKeys.front(), "Stable");
                EXPECT_LE(subKeys.size(), 2u);
            }
        });
    }
    // The readers are joined before the writer is stopped, so changes go on during all their
    // reads.
    for (auto& reader : readers) reader.join();
    stop = true;
    writer.join();
    EXPECT_EQ(qvsim::openRegistryHandles(), 0u);
    qvsim::reset();
}

}  // namespace
