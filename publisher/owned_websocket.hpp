// A WebSocket with one owner thread, for the room's signalling (the publisher's client and the
// loopback room server of the tests).
//
// A WebSocket stream must never be read and written on two threads at once, and a read answers
// the peer's ping and close frames by itself, on the same socket: a writer on another thread,
// even under a mutex, can have such a control frame land inside a message it is writing, which the
// peer sees as an illegal frame. Here every operation on the stream runs on the one thread of the
// socket's own I/O context; other threads hand their messages to it and wait for the outcome.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quelby::publisher {

template <class Stream>
class OwnedWebSocket {
 public:
  template <class... Args>
  explicit OwnedWebSocket(Args&&... args) : ws_(io_, std::forward<Args>(args)...) {}
  OwnedWebSocket(const OwnedWebSocket&) = delete;
  OwnedWebSocket& operator=(const OwnedWebSocket&) = delete;

  ~OwnedWebSocket() {
    if (!owner_.joinable()) return;
    // Closing ends whatever is pending; the owner then runs out of work and returns.
    boost::asio::post(io_, [this] {
      boost::beast::error_code ignored;
      read_timer_.cancel();
      write_timer_.cancel();
      boost::beast::get_lowest_layer(ws_).close(ignored);
    });
    work_.reset();
    owner_.join();
  }

  // The stream, for the steps before the first read or write (connecting, the handshake), on the
  // creating thread alone.
  Stream& stream() { return ws_; }
  boost::asio::ip::tcp::socket& socket() { return boost::beast::get_lowest_layer(ws_); }

  // Writes one whole binary message after those handed over before it, and waits for it. A stream
  // already closed answers `websocket::error::closed` at once; one that takes longer than `limit`
  // (0: no limit) is shut and answers `timed_out`.
  boost::beast::error_code write(std::string bytes, std::chrono::milliseconds limit = {}) {
    auto pending = std::make_shared<Write>();
    pending->bytes = std::move(bytes);
    pending->limit = limit;
    auto done = pending->done.get_future();
    run([this, pending] {
      writes_.push_back(pending);
      if (!writing_) write_next();
    });
    return done.get();
  }

  // Reads one whole message; one read at a time. A read that waits longer than `limit` (0: no
  // limit) shuts the stream and answers `timed_out`.
  std::expected<std::string, boost::beast::error_code> read(std::chrono::milliseconds limit = {}) {
    std::promise<std::expected<std::string, boost::beast::error_code>> promise;
    auto done = promise.get_future();
    run([this, &promise, limit] {
      read_timed_out_ = false;
      if (limit.count() > 0) {
        read_timer_.expires_after(limit);
        read_timer_.async_wait([this](boost::beast::error_code error) {
          if (error) return;
          read_timed_out_ = true;
          shut_now();
        });
      }
      read_buffer_.clear();
      ws_.async_read(read_buffer_, [this, &promise](boost::beast::error_code error, std::size_t) {
        read_timer_.cancel();
        if (read_timed_out_) error = boost::asio::error::timed_out;
        if (error) return promise.set_value(std::unexpected(error));
        promise.set_value(boost::beast::buffers_to_string(read_buffer_.data()));
      });
    });
    return done.get();
  }

  // Sends a ping control frame, unless one is still going out; does not wait.
  void ping() {
    run([this] {
      if (pinging_ || !ws_.is_open()) return;
      pinging_ = true;
      ws_.async_ping({}, [this](boost::beast::error_code) { pinging_ = false; });
    });
  }

  // Ends the connection from any thread: a pending read or write fails.
  void shut() {
    run([this] { shut_now(); });
  }

 private:
  struct Write {
    std::string bytes;
    std::chrono::milliseconds limit{};
    std::promise<boost::beast::error_code> done;
  };

  // Hands `work` to the owner thread, started by the first hand-over.
  template <class Work>
  void run(Work&& work) {
    std::call_once(started_, [this] { owner_ = std::thread([this] { io_.run(); }); });
    boost::asio::post(io_, std::forward<Work>(work));
  }

  // On the owner thread, as every function below.
  void shut_now() {
    boost::beast::error_code ignored;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  }

  void write_next() {
    if (writes_.empty()) return;
    auto pending = writes_.front();
    writes_.pop_front();
    if (!ws_.is_open()) {
      pending->done.set_value(boost::beast::websocket::error::closed);
      return write_next();
    }
    writing_ = true;
    write_timed_out_ = false;
    if (pending->limit.count() > 0) {
      write_timer_.expires_after(pending->limit);
      write_timer_.async_wait([this](boost::beast::error_code error) {
        if (error) return;
        write_timed_out_ = true;
        shut_now();
      });
    }
    ws_.binary(true);
    ws_.async_write(boost::asio::buffer(pending->bytes), [this, pending](boost::beast::error_code error, std::size_t) {
      write_timer_.cancel();
      if (write_timed_out_) error = boost::asio::error::timed_out;
      writing_ = false;
      pending->done.set_value(error);
      write_next();
    });
  }

  boost::asio::io_context io_;
  Stream ws_;
  boost::asio::steady_timer read_timer_{io_};
  boost::asio::steady_timer write_timer_{io_};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::once_flag started_;
  std::thread owner_;
  // The owner thread's alone:
  boost::beast::flat_buffer read_buffer_;
  std::deque<std::shared_ptr<Write>> writes_;
  bool writing_ = false;
  bool write_timed_out_ = false;
  bool read_timed_out_ = false;
  bool pinging_ = false;
};

}  // namespace quelby::publisher
