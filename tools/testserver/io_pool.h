// An io_context run by a few threads of its own, for the test servers. Objects made on the context
// must be gone before it is; the context's destruction destroys the handlers still pending.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qvtestserver {

class IoPool {
public:
    explicit IoPool(unsigned threads = 4);
    ~IoPool();
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    boost::asio::io_context& context() { return io_; }

    // Stops the context and joins its threads: no handler runs after this returns. Pending
    // operations stay unfinished until the context is destroyed.
    void stop();

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace qvtestserver
