/*
 * Sets a fixed group of browser security headers on the answer, either directly or as a middleware
 * step.
 */
#include "internal/api/middlewares/middlewares.h"

namespace middlewares {

namespace {

constexpr std::string_view kPermissionsPolicy =
    "accelerometer=(), autoplay=(), bluetooth=(), camera=(), display-capture=(), "
    "encrypted-media=(), geolocation=(), gyroscope=(), hid=(), idle-detection=(), "
    "local-fonts=(), magnetometer=(), microphone=(), midi=(), payment=(), screen-wake-lock=(), "
    "serial=(), usb=(), xr-spatial-tracking=()";

// Scripts come from the own origin alone, while inline styles are allowed as attributes but not as
// style elements: style-src-elem and style-src-attr override style-src where browsers know them.
constexpr std::string_view kCSP =
    "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'; "
    "script-src 'self'; style-src 'self' 'unsafe-inline'; style-src-elem 'self'; "
    "style-src-attr 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'none'; object-src 'none'; frame-src 'none'; worker-src 'none'; "
    "media-src 'none'; manifest-src 'none'; require-trusted-types-for 'script'; "
    "trusted-types svelte-trusted-html";

}  // namespace

void ApplySecurityHeaders(server::Ctx& c) {
  c.Set("X-Content-Type-Options", "nosniff");
  c.Set("X-Frame-Options", "DENY");
  c.Set("Referrer-Policy", "no-referrer");
  c.Set("Permissions-Policy", kPermissionsPolicy);
  c.Set("X-Permitted-Cross-Domain-Policies", "none");
  c.Set("Content-Security-Policy", kCSP);
  c.Set("Cross-Origin-Opener-Policy", "same-origin");
  c.Set("X-Robots-Tag", "noindex, nofollow");
  // Sent for secure requests alone, as browsers ignore the header over plain HTTP. The age is one
  // year in seconds.
  if (c.Secure()) c.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
}

server::Handler SecurityHeaders() {
  return [](server::Ctx& c) {
    // Set before the rest of the chain runs, so answers for errors and unknown paths carry them
    // too.
    ApplySecurityHeaders(c);
    return c.Next();
  };
}

}  // namespace middlewares
