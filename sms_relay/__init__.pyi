# Types of the sms_relay package, whose code lives in one shared object.
from . import send_sms as send_sms
