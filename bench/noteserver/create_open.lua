-- Alternates: store a note, then open (burn) the note just stored. Two requests per pair.
local body = os.getenv("NOTE_BODY")
local ids = {}

request = function()
  local id = table.remove(ids)
  if id then
    return wrk.format("POST", "/api/notes/" .. id .. "/open", { ["Content-Length"] = "0" }, "")
  end
  return wrk.format("POST", "/api/notes", { ["Content-Type"] = "application/json" }, body)
end

response = function(status, headers, reply)
  if status == 201 then
    table.insert(ids, reply:match('"id":"([^"]+)"'))
  end
end
