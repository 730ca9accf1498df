-- GET /v1/challenge from many client addresses: each request names another address in
-- X-Forwarded-For (loopback is the trusted proxy), so the per-address limit of 30 a minute does
-- not answer instead of the endpoint. Each wrk thread cycles through 10000 addresses of its own
-- (10.<thread>.x.y), fewer than the limiter's sweep threshold.
local next_id = 0
function setup(thread)
  thread:set("tid", next_id)
  next_id = next_id + 1
end

local counter = 0
local site = os.getenv("BENCH_SITE") or "bench-site"
local origin = os.getenv("BENCH_ORIGIN") or "http://127.0.0.1"

function request()
  counter = (counter + 1) % 10000
  local headers = {
    ["Origin"] = origin,
    ["X-Forwarded-For"] = string.format("10.%d.%d.%d", tid or 0, math.floor(counter / 256), counter % 256),
  }
  return wrk.format("GET", "/v1/challenge?site=" .. site, headers)
end
