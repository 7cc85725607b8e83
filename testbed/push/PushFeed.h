// The testbed's push feed: clients register (channel, name) pairs and receive
// every publication made for a pair they hold. The wire format is in
// PushWire.h.
//
// One thread serves every connection with poll(). Publish() only queues: each
// connection has a bounded queue of unsent bytes, and a client whose queue
// overflows (it stopped reading) is dropped and logged, so a slow or dead
// client never holds up the publisher or the other clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testbed {

class PushFeed {
public:
    // Unsent bytes a connection may have queued before it is dropped.
    static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;
    // Distinct pairs one connection may hold, so that no client can grow the
    // feed without bound.
    static constexpr size_t kMaxPairsPerConnection = 4096;

    PushFeed();
    ~PushFeed();  // stops
    PushFeed(const PushFeed&) = delete;
    PushFeed& operator=(const PushFeed&) = delete;

    // Listens on 127.0.0.1 (port 0 = ephemeral); false with a message on stderr.
    bool Start(uint16_t port);
    uint16_t Port() const;
    // Closes every connection and the listening socket.
    void Stop();

    // Delivers `payload` (the serialized VepoPayload bytes) to every client
    // registered for (channel, name); returns how many connections it was
    // queued for. A payload too large for one frame is sent to no one.
    size_t Publish(uint32_t channel, const std::string& name, const std::string& payload);

    // Drops every connection that holds a registration named `name`, as a
    // feed that goes away would; how many.
    size_t DropHolders(const std::string& name);

    struct Registration {
        uint32_t channel;
        std::string name;
        uint32_t count;
    };
    // Live registrations, one per (channel, name) in order, with the counts of
    // every connection added up.
    std::vector<Registration> Registrations() const;

private:
    struct Connection;
    using Pair = std::pair<uint32_t, std::string>;

    void Serve();
    void Accept();
    void ReadFrom(Connection& connection);
    void WriteTo(Connection& connection);
    void Drop(Connection& connection, const char* why);
    void Wake();

    mutable std::mutex m_lock;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    uint16_t m_port = 0;
    bool m_stopping = false;
    uint64_t m_nextId = 1;
    std::map<uint64_t, std::unique_ptr<Connection>> m_connections;
    std::thread m_thread;
};

}  // namespace testbed
