// SPDX-License-Identifier: Apache-2.0
// A fixed 2048-bit RSA test key (unencrypted PKCS #8 PEM), so that every run of the suite
// works on the same key: a key made at run time lets chance pick which inputs decrypt.
// Test material only; it protects nothing.
#ifndef KEST_TESTS_TEST_RSA_KEY_H
#define KEST_TESTS_TEST_RSA_KEY_H

namespace kest_test {

inline const char kTestRsa2048Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDAPu/kazjDHhUl\n"
    "lWQGYbmZnQFoRB4yOn/zrrWtIn/H3HLsuM3JQoiegTt5nltwX2F/on/jDSWKbAeN\n"
    "sXbYoeA6QRMRdT2I2gADS6uKlCTr2crmGUz7RmQYOKiATlfXiCrlPMOPt9s3IFk7\n"
    "OrhtnUoeLEVSFHAVBxDlQaRsoZb8jHL0brcEE3zT92VHjEdz5XCyDkE2dRHI3igd\n"
    "Jvi1ZyZ+xR6Pr9mV4xOYq0O8zoYGxp/v7FLX/rXhtrmLmDDSuJrzWtYBbx+1iiKz\n"
    "Gwger9+ZwYJEuOqR2u6LL1+frMluesLP/5k894pk0JB999GM88fJ4jN9kr+XvzRF\n"
    "KH9YTXWHAgMBAAECggEAHIP5X19MHx0CM/3xxUSPnCp+v/GCrR6iRgn/Jrw8Se/4\n"
    "GAbdd2HoE+LFaKfFlmh/dMgswgf8LokRocHWCBISyXFHm8pRI1B6ugJqYnbQ9y7p\n"
    "+rF8CrWJOVKGI+n6+5xWCIS32USDPq0Mr01pd9Dh4pHcgm1HpsbSib7v3bEmTTVi\n"
    "Lc6I2I9juiINJ8sa3gwBpcrRvE9WeU1JY7mwCvalXSPVj+prCpw4lJR3t0KMq9fR\n"
    "z/9cb/dI//XtHA9V1YZJhHMxr+akFenfgrnO/qEEACNNElvK+2Ct9uu/aGGixOdo\n"
    "Vv+MnwXnSBmQYq4ag0QhkpS13n6k55bmCT93XyKICQKBgQDjzBzYi22Xus11gv84\n"
    "NmyO6r7UaiFw361dbRQ0yMA+N3rpUS8nb6FilgxkpvsiVswd+pv7/jfITI7M3NzU\n"
    "uFygLi9yuIi8T4YWMyt4AP5RgbHTV3S94eBk8tt/l9M+6JFqg/REyTEK7k4QulG3\n"
    "8ytXd3artcM6I0IvVt+zfh6AlQKBgQDYDAs42YBBSE8PnE3/LAP9di/csOkH/ptn\n"
    "JGRNxQbB1dxmZDAxFQbayEmydH381wUhLtMG8UZjm8SWir81GttBF0Mw2equYp6m\n"
    "Hu/BMUKQWs/Xpjf/usIsEIbnN3Y6lTvRowfj2y2XI0UMHzpphFRcBoQQATTzw93P\n"
    "LYA28JjKqwKBgA1A4ejDa/Po/W052umFWRmTlNi8+AceLHMEFqnfiDfWeIM8ovaz\n"
    "avtWaZAtmuzrieKwowStTMeNlL1cmEiUFWeIaGBPVj1GjzGZdoz72dAaMKNwMi2e\n"
    "B7U34AdzaOn/E/7TgJHD9uOA6+/TN0/xiPME01W4NIycYoxojIlf7BxlAoGAI3YO\n"
    "nX0tzQlWWMSaFMkfuomcn4e2KCbFUS+q+wzc6BH3RCMrudKutlhrqEvwpgCRCfpK\n"
    "jvgpSo41vVP2wHuxA0UTNUB/gbIUQkYPqlEwkMsnFElnJaV824i269qxoDoAgI9W\n"
    "6zJ9kDIs0imKB+m9gwFaydm43E4I6UmZouro2VMCgYEA0nK+gRuELkTZjv8o0WJ6\n"
    "iMei47q36aoFACX+MeQKnAnc1+aKSGnihxjuFx9T2muV2ZIge3VfXQCepPRQ/kTv\n"
    "SSbIV+5J1gT2OiIEYc+FXE7d/OBPvYe5ErFrFQtO578/bmr2xKsdXxh0hgBJYvuL\n"
    "pEzMnlc//hpISjDa9tdIpUI=\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace kest_test

#endif  // KEST_TESTS_TEST_RSA_KEY_H
