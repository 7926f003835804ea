-- GET /users
local req
function init(args) req = wrk.format("GET", "/users") end
function request() return req end
