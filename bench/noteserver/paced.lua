-- Below saturation: each connection waits PACE_MS after each answer before its next request
-- (wrk's delay() counts whole milliseconds, so a fractional pace is dithered between its two
-- neighbours). With PAIRS set, the requests are create_open.lua's; otherwise the URL's GET.
local pace = tonumber(os.getenv("PACE_MS"))
if os.getenv("PAIRS") == "1" then dofile(os.getenv("BENCH_DIR") .. "/create_open.lua") end

delay = function()
  local whole = math.floor(pace)
  if math.random() < pace - whole then whole = whole + 1 end
  return whole
end
