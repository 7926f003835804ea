-- POST /users with a unique e-mail per request; the first script argument tags the run.
-- setup() hands each thread its number as the global `id`: no local may take that name, or every
-- thread would send the same e-mails and all but one of each would fail as duplicates.
local tag, counter = "r", 0
local threads = 0
function setup(thread) threads = threads + 1; thread:set("id", threads) end
function init(args) tag = args[1] or "r" end
function request()
  counter = counter + 1
  local who = string.format("%s-%d-%d", tag, id, counter)
  return wrk.format("POST", "/users", { ["Content-Type"] = "application/json" },
    '{"name":"bench ' .. who .. '","email":"' .. who .. '@example.com"}')
end
