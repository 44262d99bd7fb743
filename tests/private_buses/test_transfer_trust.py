'''The transfer program trusts the certificate authorities that SSL_CERT_FILE or SSL_CERT_DIR
names (the agent hands both on), besides those libcurl was built with: through a proxy, to an
https address whose certificate only a test authority signed.'''
import os
import shutil
import subprocess

import pytest

from tls_feed import HttpsFolderServer, Authority, TunnellingProxy
from upower_world import build_dir

HOST = 'updates.ampora.example'
TRANSFER = ('bundle', 'AmporaHelper.app', 'Contents', 'MacOS', 'ampora-transfer')


@pytest.fixture(scope='module')
def site(tmp_path_factory):
    if not shutil.which('openssl'):
        pytest.skip('makes a test certificate authority: needs openssl')
    root = tmp_path_factory.mktemp('site')
    (root / 'files').mkdir()
    (root / 'files' / 'hello.txt').write_text('hello\n')
    tls = Authority(root / 'tls', HOST)
    # A folder of authorities, as OpenSSL looks them up: by their subject's hash.
    folder = root / 'authorities'
    folder.mkdir()
    shutil.copy(tls.ca, folder / 'test-ca.pem')
    subprocess.run(['openssl', 'rehash', str(folder)], check=True, timeout=30)
    server = HttpsFolderServer(root / 'files', tls)
    proxy = TunnellingProxy({f'{HOST}:443': server.address})
    yield tls, str(folder), proxy
    proxy.close()
    server.close()


def fetch(proxy, **trust):
    env = {'PATH': '/usr/bin:/bin', 'https_proxy': proxy.url, **trust}
    result = subprocess.run([os.path.join(build_dir(), *TRANSFER), '--mode=fetch', f'--url=https://{HOST}/hello.txt',
                             '--max-bytes=100'], env=env, capture_output=True, text=True, timeout=60)
    return result.stdout


@pytest.mark.parametrize('variable', ['SSL_CERT_FILE', 'SSL_CERT_DIR', None])
def test_the_authorities_named_in_the_environment_are_trusted(site, variable):
    tls, folder, proxy = site
    trust = {variable: tls.ca if variable == 'SSL_CERT_FILE' else folder} if variable else {}
    answer = fetch(proxy, **trust)
    if variable:
        assert answer == 'ok 6\nhello\n'
    else:
        assert answer.startswith('fail transfer SSL certificate problem'), answer
