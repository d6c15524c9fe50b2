-- Only stores notes, so the server's memory grows by one note per request.
local body = os.getenv("NOTE_BODY")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = body
