-- wrk script for bench_relay_intake.py: every request hands over one message; any answer but 201 is counted.
wrk.method = "POST"
wrk.body = '{"to": "+4915112345678", "text": "disk full on db1"}'
wrk.headers["Content-Type"] = "application/json"

local refused = 0

function response(status, headers, body)
   if status ~= 201 then
      refused = refused + 1
   end
end

function done(summary, latency, requests)
   io.write(string.format("refused %d\n", refused))
end
