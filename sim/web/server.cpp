#include "server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace f4sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

void say(const std::string &line) {
    std::fprintf(stderr, "f4sim: --web: %s\n", line.c_str());
}

const PageFile *find_page_file(beast::string_view target) {
    std::string_view path(target.data(), target.size());
    path = path.substr(0, path.find('?'));
    if (path == "/")
        path = "/index.html";
    for (const PageFile *file = kPageFiles; !file->path.empty(); ++file)
        if (file->path == path)
            return file;
    return nullptr;
}

} // namespace

struct WebServer::Impl {
    Impl(WebServer &owner, Accept accept) : owner(owner), accept(std::move(accept)) {}

    struct Socket;
    struct Connection;

    WebServer &owner;
    Accept accept;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;
    int port = 0;
    std::vector<std::weak_ptr<Socket>> sockets; // the server's thread only
    std::mutex greeting_lock;
    std::shared_ptr<const std::string> greeting = std::make_shared<const std::string>("{}");

    // Only a page this server served may open a WebSocket: its Host names this server (a page on
    // another site that rebinds its name to 127.0.0.1 sends its own name), and a browser's Origin,
    // when there is one, is this server too. Tools outside a browser send no Origin.
    bool host_ok(beast::string_view host) const {
        const std::string suffix = ":" + std::to_string(port);
        return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
    }
    bool origin_ok(beast::string_view origin) const {
        const std::string suffix = ":" + std::to_string(port);
        return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
    }

    void accept_next();
    void broadcast(const std::shared_ptr<const std::string> &frame);
};

// One open WebSocket: frames go out in order, one write at a time; messages come in one at a time.
struct WebServer::Impl::Socket : std::enable_shared_from_this<Socket> {
    Socket(Impl &server, tcp::socket socket) : server(server), ws(std::move(socket)) {}
    ~Socket() {
        if (counted)
            --server.owner.viewers_;
    }

    void start(http::request<http::string_body> request) {
        ws.read_message_max(kMessageLimit);
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.async_accept(request, [self = shared_from_this()](beast::error_code error) {
            if (error)
                return;
            self->counted = true;
            ++self->server.owner.viewers_;
            ++self->server.owner.opened_;
            {
                std::lock_guard<std::mutex> hold(self->server.greeting_lock);
                self->send(self->server.greeting);
            }
            self->server.sockets.push_back(self);
            self->read();
        });
    }

    void read() {
        ws.async_read(in, [self = shared_from_this()](beast::error_code error, size_t) {
            if (error) {
                if (error == websocket::error::message_too_big)
                    self->close("a message longer than " + std::to_string(kMessageLimit) + " bytes");
                else if (error != websocket::error::closed && error != asio::error::operation_aborted &&
                         error != asio::error::eof && error != asio::error::connection_reset)
                    self->close(error.message());
                return;
            }
            if (!self->ws.got_text())
                return self->close("a binary message (the page sends text)");
            const std::string message = beast::buffers_to_string(self->in.data());
            self->in.consume(self->in.size());
            std::string why;
            if (!self->server.accept(message, why))
                return self->close(why);
            self->read();
        });
    }

    void send(std::shared_ptr<const std::string> frame) {
        if (closing)
            return;
        if (queue.size() >= kQueueLimit)
            return close("the tab stopped reading (" + std::to_string(kQueueLimit) + " frames behind)");
        queue.push_back(std::move(frame));
        if (queue.size() == 1)
            write();
    }

    void write() {
        ws.text(true);
        ws.async_write(asio::buffer(*queue.front()), [self = shared_from_this()](beast::error_code error, size_t) {
            if (error)
                return;
            self->queue.pop_front();
            if (!self->queue.empty() && !self->closing)
                self->write();
        });
    }

    // Ends this connection only, saying why on standard error; the run goes on.
    void close(const std::string &why) {
        if (closing)
            return;
        closing = true;
        say("closed a connection: " + why);
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    Impl &server;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer in;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool counted = false, closing = false;
};

// A plain HTTP connection: requests for the page's files, until one asks for a WebSocket.
struct WebServer::Impl::Connection : std::enable_shared_from_this<Connection> {
    Connection(Impl &server, tcp::socket socket) : server(server), stream(std::move(socket)) {}

    void read() {
        parser.emplace();
        parser->header_limit(8 * 1024);
        parser->body_limit(8 * 1024);
        stream.expires_after(std::chrono::seconds(30));
        http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code error, size_t) {
            if (error)
                return;
            self->handle(self->parser->release());
        });
    }

    void handle(http::request<http::string_body> request) {
        if (!server.host_ok(request[http::field::host]))
            return reply(request, http::status::forbidden, "wrong Host: this server answers only to "
                                                           "127.0.0.1 and localhost on its port\n");
        if (websocket::is_upgrade(request)) {
            const auto origin = request.find(http::field::origin);
            if (origin != request.end() && !server.origin_ok(origin->value())) {
                say("refused a WebSocket from the page of " + std::string(origin->value()) +
                    " (only this server's own page may connect)");
                return reply(request, http::status::forbidden, "wrong Origin\n");
            }
            stream.expires_never();
            std::make_shared<Socket>(server, stream.release_socket())->start(std::move(request));
            return;
        }
        if (request.method() != http::verb::get)
            return reply(request, http::status::method_not_allowed, "only GET\n");
        const PageFile *file = find_page_file(request.target());
        if (!file)
            return reply(request, http::status::not_found, "not found\n");
        reply(request, http::status::ok, std::string(file->body), file->type);
    }

    void reply(const http::request<http::string_body> &request, http::status status, std::string body,
               std::string_view type = "text/plain; charset=utf-8") {
        auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
        response->set(http::field::content_type, beast::string_view(type.data(), type.size()));
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->keep_alive(request.keep_alive() && status == http::status::ok);
        response->body() = std::move(body);
        response->prepare_payload();
        http::async_write(stream, *response,
                          [self = shared_from_this(), response](beast::error_code error, size_t) {
                              if (error || !response->keep_alive()) {
                                  beast::error_code ignored;
                                  self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                                  return;
                              }
                              self->read();
                          });
    }

    Impl &server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
};

void WebServer::Impl::accept_next() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted)
            return;
        if (!error)
            std::make_shared<Connection>(*this, std::move(socket))->read();
        accept_next();
    });
}

void WebServer::Impl::broadcast(const std::shared_ptr<const std::string> &frame) {
    size_t kept = 0;
    for (auto &weak : sockets)
        if (auto socket = weak.lock()) {
            socket->send(frame);
            sockets[kept++] = weak;
        }
    sockets.resize(kept);
}

WebServer::WebServer(Accept accept) : impl_(std::make_unique<Impl>(*this, std::move(accept))) {}

WebServer::~WebServer() {
    if (impl_->thread.joinable()) {
        impl_->io.stop();
        impl_->thread.join();
    }
}

int WebServer::listen(int port) {
    beast::error_code error;
    const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    impl_->acceptor.open(where.protocol(), error);
    if (!error)
        impl_->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error)
        impl_->acceptor.bind(where, error);
    if (!error)
        impl_->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + " (" + error.message() + ")");
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept_next();
    impl_->thread = std::thread([this] { impl_->io.run(); });
    return impl_->port;
}

void WebServer::publish(std::string frame) {
    auto shared = std::make_shared<const std::string>(std::move(frame));
    asio::post(impl_->io, [this, shared] { impl_->broadcast(shared); });
}

void WebServer::set_greeting(std::string first) {
    auto shared = std::make_shared<const std::string>(std::move(first));
    std::lock_guard<std::mutex> hold(impl_->greeting_lock);
    impl_->greeting = std::move(shared);
}

} // namespace f4sim
