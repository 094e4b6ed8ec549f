#pragma once
// libcurl opens its connections without close-on-exec; a program started
// by another thread during a transfer would inherit the connection. This
// makes the handle open them with the flag. Included only by the .cpp files
// that use libcurl.

#include <curl/curl.h>

#include <sys/socket.h>

namespace qm {

inline curl_socket_t open_close_on_exec_socket(void*, curlsocktype, curl_sockaddr* address)
{
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

inline void open_sockets_close_on_exec(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec_socket);
}

}  // namespace qm
