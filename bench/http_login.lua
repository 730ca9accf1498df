-- POST /api/v1/auth/login with a wrong password, each request from another of 450 client
-- addresses (X-Forwarded-For; loopback is the trusted proxy): every request costs the server one
-- Argon2id check.
local counter = 0
function request()
  counter = (counter + 1) % 450
  local headers = {
    ["Content-Type"] = "application/json",
    ["X-Forwarded-For"] = string.format("10.200.%d.%d", math.floor(counter / 250), counter % 250),
  }
  return wrk.format("POST", "/api/v1/auth/login", headers,
                    '{"username":"admin","password":"not-the-password"}')
end
