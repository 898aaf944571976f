#!/usr/bin/python3
"""Other SOAP toolkits against the service as they come: zeep with the
served WSDL as it is, and suds. Arguments: the served demo and a served
program with typed parameters (run manager "rm", module "adc")."""
import atexit
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import zeep
    import suds.client
except ImportError as e:  # CI installs both (scripts/deps.sh)
    print("SKIP: python3-zeep and python3-suds are needed: %s" % e)
    sys.exit(77)

DEMO, PARAMS = sys.argv[1], sys.argv[2]
SCRATCH = tempfile.mkdtemp(prefix="quarn-interop-")
atexit.register(shutil.rmtree, SCRATCH, True)


def serve(argv):
    """Starts argv, returns (process, url) once it says where it serves."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    until = time.time() + 60
    while time.time() < until:
        line = p.stdout.readline()
        if not line:
            break
        m = re.search(r"serving on (127\.0\.0\.1:\d+)", line)
        if m:
            return p, "http://" + m.group(1)
    p.kill()
    raise RuntimeError("%s did not say where it serves: %s" % (argv[0], line))


class Served(unittest.TestCase):
    argv = None

    def setUp(self):
        self.proc, self.url = serve(self.argv)

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(30)
        self.proc.stdout.close()


class ZeepOnTheDemo(Served):
    argv = [DEMO, "--serve", "127.0.0.1:0", "-n", "100", "-o", SCRATCH]

    def test_every_operation(self):
        s = zeep.Client(self.url + "/?wsdl").service
        self.assertEqual(s.getRunManagerList(0), ["daq"])
        # The run manager's figure of events on disk is a module of its own.
        self.assertEqual(sorted(s.getModuleList(0)), ["on-disk", "pipe"])
        self.assertEqual(sorted(s.getRunManagerModules("daq")), ["on-disk", "pipe"])
        self.assertEqual(s.getStatus("daq")["daqid"], "daq")
        self.assertEqual(sorted(s.getParameterNames("daq")), ["compressors", "max_events", "max_file_kb"])
        self.assertEqual(s.sendUpdate(0)["states"]["item"][0]["daqid"], "daq")
        self.assertIsInstance(s.getMonitorData("daq"), bytes)
        self.assertEqual(s.resetMonitorData("daq"), 1)
        self.assertEqual(s.setMaxEvents({"daqid": "daq", "nevts": 50}), 1)
        self.assertEqual(s.GetReady("daq"), 1)
        self.assertEqual(s.activateRunManager("daq"), 1)
        # Activated, not in a run: the stop undoes it.
        self.assertEqual(s.StopRunManager("daq"), 1)
        self.assertEqual(s.getStatus("daq")["state"], "Ready")
        self.assertEqual(s.StartRunManager("daq"), 1)
        state = s.getStatus("daq")["state"]
        if state in ("Running", "Paused"):
            self.assertEqual(s.Pause("daq"), 1)
            self.assertEqual(s.Continue("daq"), 1)
            s.StopRunManager("daq")
        until = time.time() + 60
        while s.getStatus("daq")["state"] not in ("Ready", "NotReady") and time.time() < until:
            time.sleep(0.05)
        self.assertEqual(s.Reset("daq"), 1)
        with self.assertRaises(zeep.exceptions.Fault):
            s.getStatus("nobody")
        self.assertEqual(s.stopServer(0), 1)
        self.proc.wait(60)


class ZeepParameters(Served):
    argv = [PARAMS]

    def test_parameters(self):
        c = zeep.Client(self.url + "/?wsdl")
        s = c.service
        self.assertEqual(sorted(s.getParameterNames("adc")), ["channel", "gain", "threshold"])
        got = s.getParameter({"daqid": "adc", "name": "threshold"})
        self.assertEqual(got["daqid"], "adc")
        xsd = zeep.xsd
        value = lambda t, v: xsd.AnyObject(t, v)
        param = lambda name, *vals: {"daqid": "adc", "value": {"name": name, "type": "", "values": {"item": list(vals)}}}
        self.assertEqual(s.setParameter(param("threshold", value(xsd.Long(), 42))), 1)
        self.assertEqual(s.setParameter(param("gain", value(xsd.Float(), 2.5))), 1)
        with self.assertRaises(zeep.exceptions.Fault) as refused:
            s.setParameter(param("threshold", value(xsd.Double(), 2.5)))
        self.assertIn("whole number", refused.exception.message)
        self.assertEqual(s.stopServer(0), 1)


class SudsParameters(Served):
    argv = [PARAMS]

    def test_list_status_typed_set_and_a_run(self):
        c = suds.client.Client(self.url + "/?wsdl", cache=None)
        s = c.service
        self.assertEqual(list(s.getRunManagerList(0).item), ["rm"])
        self.assertEqual(s.getStatus("rm").daqid, "rm")
        # suds sends a Python int as xsd:long and a float as xsd:float.
        p = c.factory.create("ns1:Parameter")
        p.daqid = "adc"
        p.value = c.factory.create("ns1:ParameterValue")
        p.value.name = "threshold"
        p.value.type = ""
        p.value.values = c.factory.create("ns1:valueType")
        p.value.values.item = [7]
        self.assertEqual(s.setParameter(p), 1)
        p.value.name = "gain"
        p.value.values.item = [0.5]
        self.assertEqual(s.setParameter(p), 1)
        p.value.name = "channel"
        p.value.values.item = [70000]
        with self.assertRaises(suds.WebFault) as refused:
            s.setParameter(p)
        self.assertIn("out of its range", str(refused.exception))
        self.assertEqual(s.activateRunManager("rm"), 1)
        self.assertEqual(s.StartRunManager("rm"), 1)
        self.assertEqual(s.StopRunManager("rm"), 1)
        self.assertEqual(s.getStatus("rm").state, "Ready")
        self.assertEqual(s.stopServer(0), 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
