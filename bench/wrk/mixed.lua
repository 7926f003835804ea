-- Four reads for every write: GET /users/?id=<random 1..N>, and every fifth request of a thread a
-- POST /users with a unique e-mail. Every request should succeed, so non-2xx counts failures.
-- Script arguments: N, the number of seeded users (default 1000); a tag that keeps the e-mails of
-- one run apart from those of an earlier run on the same table (default "m").
-- setup() hands each thread its number as the global `id` (see create.lua: no local may take it).
local threads = 0
function setup(thread) threads = threads + 1; thread:set("id", threads) end

local n, tag, counter = 1000, "m", 0
local headers = { ["Content-Type"] = "application/json" }
function init(args)
  n = tonumber(args[1]) or 1000
  tag = args[2] or "m"
  math.randomseed(os.time() * 1000 + id)
end

function request()
  counter = counter + 1
  if counter % 5 == 0 then
    local who = string.format("mix-%s-%d-%d", tag, id, counter)
    return wrk.format("POST", "/users", headers,
      '{"name":"bench ' .. who .. '","email":"' .. who .. '@example.com"}')
  end
  return wrk.format("GET", "/users/?id=" .. math.random(n))
end
