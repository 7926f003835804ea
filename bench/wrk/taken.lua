-- POST /users again and again with one e-mail that is taken. The first script argument is the
-- reply body every one of them must get (with status 500); done() prints how many did not.
local threads = {}
expected, bad, example = "", 0, ""
function setup(thread) table.insert(threads, thread) end
function init(args) expected = args[1] or "" end
function request()
  return wrk.format("POST", "/users", { ["Content-Type"] = "application/json" },
    '{"name":"hostile","email":"taken@example.com"}')
end
function response(status, headers, body)
  if status ~= 500 or body ~= expected then
    bad = bad + 1
    if example == "" then example = status .. " " .. body end
  end
end
function done(summary, latency, requests)
  local total, shown = 0, ""
  for _, thread in ipairs(threads) do
    total = total + thread:get("bad")
    if shown == "" then shown = thread:get("example") end
  end
  io.write(string.format("unexpected replies: %d %s\n", total, shown))
end
