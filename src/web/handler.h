// The page server's behaviour: serves the embedded page files over HTTP to the launcher's
// own web view. Call Handler once, before the server starts listening; the handlers it
// installs read only constant data and may run on any of the server's threads.
#pragma once

namespace httplib {
class Server;
}

namespace talmora::web {

// The Content-Security-Policy sent with every answer: the page may load only its own
// scripts, styles, images and fonts, and nothing may frame it, submit to it or re-base it.
inline constexpr const char* ContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Makes `server` serve the page: GET and HEAD of an embedded file by its path ("/" serves
// index.html) with the content type of its extension, 404 for anything else, and 405 with
// an Allow header for every other method. Every answer, errors included, carries
// Cache-Control "no-store" (a launcher update must never show a stale page), the policy
// above and X-Content-Type-Options "nosniff". Nothing the page serves takes a request body,
// so bodies are limited to a small size.
void Handler(httplib::Server& server);

}  // namespace talmora::web
