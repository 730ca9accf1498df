-- GET /v1/challenge from many client addresses: each request names another address in
-- X-Forwarded-For, so the per-address limit does not answer instead of the endpoint.
local counter = 0
local site = os.getenv("BENCH_SITE") or "bench-site"
local origin = os.getenv("BENCH_ORIGIN") or "http://127.0.0.1"

request = function()
  counter = counter + 1
  local a = (counter // 65536) % 256
  local b = (counter // 256) % 256
  local c = counter % 256
  local headers = {
    ["Origin"] = origin,
    ["X-Forwarded-For"] = string.format("10.%d.%d.%d", a, b, c),
  }
  return wrk.format("GET", "/v1/challenge?site=" .. site, headers)
end
