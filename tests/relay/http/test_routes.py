"""The route table against the OpenAPI description the relay serves: every route described, with the token
scope the table gives it, and nothing described that is not a route."""

import importlib.resources
import json

import pytest

from sms_relay_server.http.app import ROUTES

pytestmark = pytest.mark.once


def _description():
    return json.loads(importlib.resources.files("sms_relay_server.http").joinpath("openapi.json").read_bytes())


def _operations():
    return {(method.upper(), path): operation for path, item in _description()["paths"].items()
            for method, operation in item.items() if method != "parameters"}


def test_each_route_is_declared_once():
    declared = [(route.method, route.path) for route in ROUTES]
    assert len(declared) == len(set(declared))


def test_the_description_holds_the_routes_and_nothing_else():
    assert set(_operations()) == {(route.method, route.path) for route in ROUTES}


@pytest.mark.parametrize("route", ROUTES, ids=lambda route: "%s %s" % (route.method, route.path))
def test_the_description_asks_for_the_scope_the_route_checks(route):
    security = _operations()[(route.method, route.path)].get("security", _description().get("security", []))
    assert security == ([] if route.scope is None else [{"bearer": [route.scope]}])
