-- GET on a path no route serves: parsing, routing, the request log and the reply, no database.
local req
function init(args) req = wrk.format("GET", "/nope") end
function request() return req end
