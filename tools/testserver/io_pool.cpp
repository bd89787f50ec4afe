/*
 * Runs one io_context on several threads, kept from returning while idle by the work guard.
 */
#include "tools/testserver/io_pool.h"

namespace qvtestserver {

IoPool::IoPool(unsigned threads) : work_(io_.get_executor())
{
    try {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (...) {
        // The destructor does not run for a half-built pool, and destroying a joinable std::thread
        // would terminate the process.
        stop();
        throw;
    }
}

IoPool::~IoPool() { stop(); }

void IoPool::stop()
{
    io_.stop();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

}  // namespace qvtestserver
