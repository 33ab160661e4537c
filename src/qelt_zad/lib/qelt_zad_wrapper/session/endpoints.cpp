// The two endpoints of every conversation with the device service: the
// service's address and the client's own, to which the service replies.
#include "session/definitions.hpp"
#include "runtime/python.hpp"

namespace qz::session {
namespace {

// Text as UTF-8 bytes; anything that does not encode stays as it is.
py::object encoded(const Call<"bytes_or_str">& f) {
    try {
        return rt::call_method(f.arg<"bytes_or_str">(), "encode"_n);
    } catch (py::error_already_set&) {
        return py::reinterpret_borrow<py::object>(f.arg<"bytes_or_str">());
    }
}

// The local IPv4 address that routes to the server. Connecting a UDP socket
// sends nothing; it only makes the host choose the route.
py::object this_ip(const Call<"server_ip">& f) {
    py::object socket_module = f.global("socket"_n);
    py::object sock =
        rt::call(rt::getattr(socket_module, "socket"_n), rt::getattr(socket_module, "AF_INET"_n),
                 rt::getattr(socket_module, "SOCK_DGRAM"_n));
    py::object address;
    try {
        rt::call_method(sock, "connect"_n, py::make_tuple(f.arg<"server_ip">(), 1));
        address = rt::call_method(sock, "getsockname"_n)[py::int_(0)];
    } catch (py::error_already_set&) {
        address = py::str("127.0.0.1");
    }
    rt::call_method(sock, "close"_n);
    return address;
}

py::object server_client(const Call<"server_ip">& f) {
    py::handle server_ip = f.arg<"server_ip">();
    py::object service = f.call_global<encoded>("_encoded"_n, server_ip);
    py::object client;
    if (rt::truthy(rt::call_method(service, "startswith"_n, py::bytes("127.")))) {
        client = f.call_global<encoded>("_encoded"_n, f.global("CLIENT_IP"_n));
    } else {
        client =
            f.call_global<encoded>("_encoded"_n, f.call_global<this_ip>("_this_ip"_n, server_ip));
    }
    return py::make_tuple(service, client);
}

} // namespace

void define_endpoints(py::handle module) {
    rt::def<encoded>(module, "_encoded");
    rt::def<this_ip>(module, "_this_ip");
    rt::def<server_client>(module, "_server_client");
}

} // namespace qz::session
