"""Messages the simulated network delivers: by the control FIFO or deliver(), stored
with +CMTI or routed with +CMT as AT+CNMI <mt> says, one routed part at a time under
AT+CSMS=1, and a full memory holding them back until a delete."""

import json
import os
import time

import pytest

from modemsim import SimulatedModem

NUMBER = "+4915112345678"


def test_a_line_on_the_control_fifo_delivers_a_stored_message(tmp_path, at_client):
    fifo, record = str(tmp_path / "control"), str(tmp_path / "record.jsonl")
    with SimulatedModem(control=fifo, record=record) as sim:
        client = at_client(sim.port)
        assert client.answer("AT+CNMI=2,1,0,0,0") == ["OK"]
        with open(fifo, "w") as control:
            control.write("not json\n")
            control.write(json.dumps({"deliver": {"from": NUMBER, "text": "ACK"}}) + "\n")
        client.read_until(b'+CMTI: "SM",1', 3)
        [part] = sim.wait_for_incoming(1)
        assert (part["route"], part["index"], part["of"]) == ("stored", 1, 1)
        header, pdu, ok = client.answer("AT+CMGR=1")[-3:]
        assert header.startswith("+CMGR: 0,,") and pdu == part["pdu"] and ok == "OK"
        assert client.answer("AT+CMGL=4")[0].startswith("+CMGL: 1,1,,")  # read now
    assert not os.path.exists(fifo)
    with open(record, encoding="utf-8") as lines:
        kinds = [next(iter(json.loads(line))) for line in lines]
    assert "control_error" in kinds and "incoming" in kinds


def test_routed_parts_wait_for_their_acknowledgement(modem_sim, at_client):
    sim = modem_sim(csms=1)
    client = at_client(sim.port)
    assert client.answer("AT+CNMI=2,2,0,0,0") == ["OK"]
    sim.deliver(**{"from": NUMBER, "text": "x" * 200})  # two parts
    client.read_until(b"+CMT: ,", 3)
    time.sleep(0.2)
    assert [part["sequence"] for part in sim.incoming] == [1]  # the second waits for AT+CNMA
    assert client.answer("AT+CNMA")[-1] == "OK"
    assert [part["sequence"] for part in sim.wait_for_incoming(2)] == [1, 2]
    assert client.answer("AT+CNMA")[-1] == "OK"
    assert client.answer("AT+CNMA") == ["+CMS ERROR: 340"]  # none waits for one now


def test_a_full_memory_holds_messages_back_until_a_delete(modem_sim, at_client):
    sim = modem_sim(memory_size=1)
    client = at_client(sim.port)
    for text in ("one", "two"):
        sim.deliver(**{"from": NUMBER, "text": text})
    assert [part["route"] for part in sim.wait_for_incoming(2)] == ["stored", "held: memory full"]
    assert client.answer("AT+CMGD=1")[-1] == "OK"  # after the +CMTI that went before
    assert [part["route"] for part in sim.wait_for_incoming(3)][-1] == "stored"


@pytest.mark.parametrize("keys", [{"sender": NUMBER}, {"text": "ab", "order": [2]}], ids=["unknown-key", "no-such-part"])
def test_a_delivery_the_network_cannot_make_is_refused(modem_sim, keys):
    with pytest.raises(ValueError):
        modem_sim().deliver(**keys)
