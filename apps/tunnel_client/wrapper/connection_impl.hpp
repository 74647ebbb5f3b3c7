// A connection to one device: options, connect and close, and the objects
// that run over it.
#pragma once

#include "velto_client_objects.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace velto::client {

// Ties the lifetime of one library connection to a shared object and keeps the callbacks that want
// its events. The connection shares ownership of its events listener, while the listener refers
// back weakly, so dropping the last outside reference ends both. Only the callback set is guarded
// by the mutex; the other calls go to the library without taking it.
class ConnectionEventsListenerImpl;

class ConnectionImpl : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
public:
    explicit ConnectionImpl(VeltoClient* context);
    ~ConnectionImpl() override;
    ConnectionImpl(const ConnectionImpl&) = delete;
    ConnectionImpl& operator=(const ConnectionImpl&) = delete;

    // Starts handing the connection's events to its callbacks; the object
    // must be owned by a shared pointer. Throws when the library refuses.
    void startEventsListener();
    // Calls every registered callback, in set order.
    void dispatchEvent(int event);

    void setProductId(const std::string& productId) override;
    void setDeviceId(const std::string& deviceId) override;
    void setApplicationName(const std::string& name) override;
    void setApplicationVersion(const std::string& version) override;
    void setServerUrl(const std::string& url) override;
    void setServerKey(const std::string& key) override;
    void setServerJwtToken(const std::string& jwt) override;
    void setServerConnectToken(const std::string& sct) override;
    void setPrivateKey(const std::string& pem) override;
    void setOptions(const std::string& json) override;
    std::string getOptions() override;
    std::string getDeviceFingerprint() override;
    std::string getClientFingerprint() override;
    int getType() override;
    std::string getInfo() override;
    int getLocalChannelErrorCode() override;
    int getRemoteChannelErrorCode() override;
    int getDirectCandidatesChannelErrorCode() override;
    void enableDirectCandidates() override;
    void addDirectCandidate(const std::string& host, uint16_t port) override;
    void endOfDirectCandidates() override;
    void addEventsListener(std::shared_ptr<ConnectionEventsCallback> callback) override;
    // Matches by pointer, so pass the same object that was added; one that is not registered is
    // ignored.
    void removeEventsListener(std::shared_ptr<ConnectionEventsCallback> callback) override;
    std::shared_ptr<FutureVoid> connect() override;
    std::shared_ptr<Stream> createStream() override;
    std::shared_ptr<FutureVoid> close() override;
    std::shared_ptr<Coap> createCoap(const std::string& method, const std::string& path) override;
    std::shared_ptr<TcpTunnel> createTcpTunnel() override;
    std::shared_ptr<UdpTunnel> createUdpTunnel() override;
    std::shared_ptr<FutureVoid> passwordAuthenticate(const std::string& username,
                                                     const std::string& password) override;

private:
    // Owned: created in the constructor and freed in the destructor.
    VeltoClientConnection* connection_;
    // Borrowed from the context object, which frees it; used here for new futures and handed to
    // the objects created from this connection.
    VeltoClient* context_;
    // Guards callbacks_ and stays locked while they run.
    std::mutex mutex_;
    // Holds strong references, so a callback lives at least until it is removed or the connection
    // is destroyed. The order is by pointer, not by registration.
    std::set<std::shared_ptr<ConnectionEventsCallback>> callbacks_;
    // Null until startEventsListener() runs, which the destructor allows for.
    std::shared_ptr<ConnectionEventsListenerImpl> eventsListener_;
};

} // namespace velto::client
