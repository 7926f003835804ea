-- GET /users/?id=<random 1..N>; N is the first script argument (default 1000).
local requests = {}
function init(args)
  local n = tonumber(args[1]) or 1000
  math.randomseed(os.time())
  for i = 1, n do requests[i] = wrk.format("GET", "/users/?id=" .. i) end
end
function request() return requests[math.random(#requests)] end
