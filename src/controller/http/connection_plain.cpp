// The connection on a plain TCP stream.
#include "controller/http/connection.h"

namespace tqc::http_connection {

awaitable<void> serve_plain(std::shared_ptr<HttpShared> shared, asio::ip::tcp::socket socket,
                            std::string address) {
    Connection<beast::tcp_stream> c(std::move(shared), std::move(socket), std::move(address));
    co_await c.run();
}

} // namespace tqc::http_connection
